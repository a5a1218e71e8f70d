# Debian packages made by CPack from the install components: libkivsig1 (the shared library),
# libkivsig-dev (headers, static library, .so link, pkg-config file, CMake package) and kivsig
# (the tool). The runtime dependencies on Debian's OpenSSL, zlib and jsoncpp packages come from
# dpkg-shlibdeps; the development package asks for their -dev packages, which the static library
# and the pkg-config file's Requires.private need. `make package` configures a build with the
# prefix /usr and runs cpack there.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kivsig)
set(CPACK_PACKAGE_VENDOR kivsig)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "issue and check sigs, signed tickets naming a user of an application")
set(CPACK_PACKAGE_CONTACT "kivsig maintainers <maintainers@kivsig.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tool)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkivsig${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)  # a shlibs entry for the package holding the .so
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "kivsig shared library\n Issues and checks sigs: self-contained signed tickets saying that a user\n account belongs to an application, when it was issued and how long it stays valid.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkivsig-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libssl-dev, zlib1g-dev, libjsoncpp-dev")
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "kivsig development files\n The C and C++ headers, the static library, the pkg-config file and the\n CMake package of kivsig.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME kivsig)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOL_DESCRIPTION
    "kivsig console tool\n Issues a sig from a PEM private key and checks one with a PEM public key.")

include(CPack)
