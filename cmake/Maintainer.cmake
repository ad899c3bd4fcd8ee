# The Maintainer of the Debian packages, also written into their changelog.Debian:
#   make package MAINTAINER="Jane Doe <jane@example.net>"
#   cmake -DECHOVANE_PACKAGE_MAINTAINER="Jane Doe <jane@example.net>" ...
# Without it, the builder's DEBFULLNAME and DEBEMAIL (what dch and debuild read) are used
# when set, else the project's address.
if(DEFINED ENV{DEBEMAIL} AND NOT "$ENV{DEBEMAIL}" STREQUAL "")
  if("$ENV{DEBEMAIL}" MATCHES "<.*>")
    set(_echovane_maintainer "$ENV{DEBEMAIL}")
  elseif(DEFINED ENV{DEBFULLNAME} AND NOT "$ENV{DEBFULLNAME}" STREQUAL "")
    set(_echovane_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
  else()
    set(_echovane_maintainer "echovane developers <$ENV{DEBEMAIL}>")
  endif()
else()
  set(_echovane_maintainer "echovane developers <maintainers@echovane.example>")
endif()
set(ECHOVANE_PACKAGE_MAINTAINER "${_echovane_maintainer}" CACHE STRING
  "Maintainer of the Debian packages, as \"Name <address>\"")
if(NOT ECHOVANE_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
  message(FATAL_ERROR "ECHOVANE_PACKAGE_MAINTAINER must read \"Name <user@host.domain>\", "
    "not \"${ECHOVANE_PACKAGE_MAINTAINER}\"")
endif()
set(ECHOVANE_DEB_VERSION "${PROJECT_VERSION}-3811091")
