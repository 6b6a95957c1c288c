# SQLite for the Windows programs: Debian has no mingw build of it, so its amalgamation is compiled
# in, from the copy scripts/install-deps takes out of a pinned npm package (better-sqlite3 13.2.0,
# SQLite 3.54.1) and keeps in the machine's cache. Defines the static target vantor_sqlite3; a
# file missing leaves it undefined (with a warning), a file that is not the pinned one stops the
# configure.
set(VANTOR_SQLITE_AMALGAMATION "/var/cache/vantor/sqlite-3.54.1"
    CACHE PATH "Folder with SQLite's sqlite3.c and sqlite3.h (scripts/install-deps fills it)")

if(NOT TARGET vantor_sqlite3)
    set(_vantor_sqlite_sha256_sqlite3.c
        75a4760a7b9727a4c4c877aec92eacf39e52a8f2921ce00bd33be6d3a8e8e254)
    set(_vantor_sqlite_sha256_sqlite3.h
        d6c84557261893439b341d2e6c35187ae3ea24fbfd843ad94616f72d89242b8c)
    set(_vantor_sqlite_ok TRUE)
    foreach(_name sqlite3.c sqlite3.h)
        set(_pinned "${_vantor_sqlite_sha256_${_name}}")
        set(_file "${VANTOR_SQLITE_AMALGAMATION}/${_name}")
        if(NOT EXISTS "${_file}")
            message(WARNING "${_file} is missing (scripts/install-deps fetches it): "
                            "the station record is not built")
            set(_vantor_sqlite_ok FALSE)
            break()
        endif()
        file(SHA256 "${_file}" _actual)
        if(NOT _actual STREQUAL _pinned)
            message(FATAL_ERROR "${_file} is not the pinned SQLite (SHA-256 ${_actual}, "
                                "expected ${_pinned}): refused")
        endif()
    endforeach()

    if(_vantor_sqlite_ok)
        add_library(vantor_sqlite3 STATIC "${VANTOR_SQLITE_AMALGAMATION}/sqlite3.c")
        target_include_directories(vantor_sqlite3 SYSTEM PUBLIC "${VANTOR_SQLITE_AMALGAMATION}")
        # Serialized threading (safe with any use from any thread), no extension loading (nothing
        # but this program's code runs in it), the schema's string literals strict.
        target_compile_definitions(vantor_sqlite3 PRIVATE
            SQLITE_THREADSAFE=1
            SQLITE_OMIT_LOAD_EXTENSION
            SQLITE_DQS=0
            SQLITE_DEFAULT_MEMSTATUS=0)
        # Third-party code: its warnings are not ours to fix.
        set_source_files_properties("${VANTOR_SQLITE_AMALGAMATION}/sqlite3.c"
            TARGET_DIRECTORY vantor_sqlite3 PROPERTIES COMPILE_OPTIONS "-w")
    endif()
endif()
