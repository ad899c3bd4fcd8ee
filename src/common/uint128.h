#pragma once
// The unsigned 128-bit integer that products of two 64-bit values are worked out in, so that
// they cannot overflow. GCC and Clang on 64-bit targets; the extension keyword keeps
// -Wpedantic quiet.
namespace echovane {

__extension__ typedef unsigned __int128 Uint128;

}  // namespace echovane
