# Debian package of echovane: `make package` (cpack -G DEB in build/release).
#
# The package version is the one the program prints (echovane --version), so a
# `dpkg -l echovane` and the binary never disagree: upstream 2.8.0, Debian revision 3811091.

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "echovane")
set(CPACK_PACKAGE_VENDOR "echovane developers")
set(CPACK_PACKAGE_CONTACT "echovane developers <echovane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "measure UDP network paths with paced, reflected datagrams")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME "echovane")
set(CPACK_DEBIAN_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_PACKAGE_RELEASE "3811091")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Runtime libraries (fmt, curl, OpenSSL, libstdc++) come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The plot script is optional: it needs matplotlib only when it is run.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3, python3-matplotlib, jq")
# CPack puts CPACK_PACKAGE_DESCRIPTION_SUMMARY on the first line itself; this is the
# extended description below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "echovane is one binary with two modes. With --server it reflects 32-byte
Tracer datagrams on a range of UDP ports. As a client it runs many paced
sessions against such a server and reports, every interval, loss,
duplicates, reordering, round-trip times (min/avg/max) and ICMP
unreachable reports, as text or JSON lines, optionally publishing every
snapshot to an HTTP collector such as ClickHouse.")

include(CPack)
