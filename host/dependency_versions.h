// The versions of the TLS library and the HTTP parser that this build of the proxy runs with.
#pragma once

#include <string>

// "Mbed TLS 3.6.7, llhttp 9.2.1": Mbed TLS as the linked library reports it at run time (the
// system's shared library in a development build, the copy linked into the program and library
// in the Debian package), llhttp as the build's header gives it (its library has no version call).
std::string dependency_versions();
