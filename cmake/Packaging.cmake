# Debian packages of echovane: `make package` (cpack -G DEB in build/release) writes
#   echovane_<version>_<arch>.deb       the program, its manual page, documents and service unit
#   echovane-plot_<version>_all.deb     echovane-plot and its manual page
# echovane-plot is a package of its own because python3-matplotlib brings NumPy, Pillow,
# fonts and more (some 70 MB installed), which a reflector on a server or a probe host never needs.
#
# The package version is the one the program prints (echovane --version), so a
# `dpkg -l echovane` and the binary never disagree: upstream 2.8.0, Debian revision 3811091.

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "echovane")
set(CPACK_PACKAGE_VENDOR "echovane developers")
set(CPACK_PACKAGE_CONTACT "${ECHOVANE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

# One package per group; the *_deb components hold what only a Debian package carries.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL echovane echovane_deb plot plot_deb)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENT_ECHOVANE_GROUP echovane)
set(CPACK_COMPONENT_ECHOVANE_DEB_GROUP echovane)
set(CPACK_COMPONENT_PLOT_GROUP plot)
set(CPACK_COMPONENT_PLOT_DEB_GROUP plot)

set(CPACK_DEBIAN_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_PACKAGE_RELEASE "3811091")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ECHOVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE "echovane")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")

set(CPACK_DEBIAN_ECHOVANE_PACKAGE_NAME "echovane")
# Runtime libraries (fmt, curl, OpenSSL, libstdc++) come from dpkg-shlibdeps.
set(CPACK_DEBIAN_ECHOVANE_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ECHOVANE_PACKAGE_SUGGESTS "echovane-plot, jq")
# A description's first line is the package's synopsis. (CPack would put a project-wide
# CPACK_PACKAGE_DESCRIPTION_SUMMARY before both packages' descriptions, so none is set.)
set(CPACK_DEBIAN_ECHOVANE_DESCRIPTION "measure UDP network paths with paced, reflected datagrams
echovane is one binary with two modes. With --server it reflects 32-byte
Tracer datagrams on a range of UDP ports. As a client it runs many paced
sessions against such a server and reports, every interval, loss,
duplicates, reordering, round-trip times (min/avg/max and, on request,
percentiles, a mergeable histogram, delay variation and jitter) and ICMP
unreachable reports, as text or JSON lines, optionally publishing every
snapshot to an HTTP collector such as ClickHouse.")

set(CPACK_DEBIAN_PLOT_PACKAGE_NAME "echovane-plot")
set(CPACK_DEBIAN_PLOT_PACKAGE_ARCHITECTURE "all")
set(CPACK_DEBIAN_PLOT_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PLOT_PACKAGE_DEPENDS "python3, python3-matplotlib")
set(CPACK_DEBIAN_PLOT_PACKAGE_SUGGESTS "echovane")
set(CPACK_DEBIAN_PLOT_DESCRIPTION "plot round-trip times and losses of echovane runs
echovane-plot reads the JSON records of an echovane client run and draws
round-trip times (min, average, max and, when recorded, p50 and p99) on a
logarithmic axis, the loss of each interval at the time the lost Tracers
were sent, and ICMP reports, duplicates and reordering, as PNG or SVG.")

include(CPack)
