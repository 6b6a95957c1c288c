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
    # The shipped 32-bit programs too, from the 64-bit tree: where 32-bit programs can't execute,
    # the win32 tree's tests run in an emulated machine, which leaves its own exe_headers to this
    # one (scripts/lib/windows-tests.sh). Skipped when that tree has not been built.
    find_program(VANTOR_OBJDUMP_I686 i686-w64-mingw32-objdump)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8 AND VANTOR_OBJDUMP_I686)
        add_test(NAME exe_headers_win32_tree
                 COMMAND ${PROJECT_SOURCE_DIR}/cmake/check-exe-headers ${VANTOR_OBJDUMP_I686} 4
                         ${PROJECT_SOURCE_DIR}/build/win32 --skip-when-missing)
        set_tests_properties(exe_headers_win32_tree PROPERTIES SKIP_RETURN_CODE 77)
    endif()
elseif(NOT VANTOR_SANITIZE)
    # Sanitizer trees go without: the sanitizers bring their own checks and interceptors.
    add_compile_options(-fstack-protector-strong)
    # Fortified library calls need the optimiser; -U first, as some compilers define it already.
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                        $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
    # Full RELRO: the relocations are done at start-up and their pages made read-only.
    add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
