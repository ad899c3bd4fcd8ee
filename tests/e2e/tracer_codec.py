"""The Tracer datagram as the end-to-end tests, the soak runs and the benchmarks write and read
it: 32 bytes, big-endian: sequence, key and payload (64 bits each), first and last port of the
server's range (16 bits each), 32 reserved bits."""
import struct

TRACER = struct.Struct(">QQQHHI")
SIZE = TRACER.size


def encode(seq, key, payload, first=0, last=0, reserved=0):
    return TRACER.pack(seq, key, payload, first, last, reserved)


def decode(data):
    """The fields of the first 32 bytes of `data` by name."""
    seq, key, payload, first, last, reserved = TRACER.unpack(data[:SIZE])
    return {"sequence": seq, "key": key, "payload": payload, "first_port": first, "last_port": last,
            "reserved": reserved}
