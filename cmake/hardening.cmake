# Hardening of every program built here, and the tests that check it in the executables.

if(WIN32)
    # mingw-w64 carries the stack protector's runtime (libssp) as a static library too, so the
    # programs stay free of any DLL beyond the system's own; check-exe-headers proves it.
    add_compile_options(-fstack-protector-strong)
    add_link_options(-fstack-protector-strong)

    # Every .exe of the tree: ASLR (with high-entropy addresses on 64-bit) and DEP in its header,
    # relocations to move it by, no import of HID.DLL (it is loaded from the system directory at
    # run time), no runtime DLL of the compiler's, and an asInvoker manifest in each program.
    add_test(NAME exe_headers
             COMMAND ${PROJECT_SOURCE_DIR}/cmake/check-exe-headers ${CMAKE_OBJDUMP}
                     ${CMAKE_SIZEOF_VOID_P} ${CMAKE_BINARY_DIR})
elseif(NOT VANTOR_SANITIZE)
    # Sanitizer trees go without: the sanitizers bring their own checks and interceptors.
    add_compile_options(-fstack-protector-strong)
    # Fortified library calls need the optimiser; -U first, as some compilers define it already.
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                        $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
    # Full RELRO: the relocations are done at start-up and their pages made read-only.
    add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
