# The Windows build (MinGW-w64, cross-built by tools/build-windows.sh): the programs' icon and
# file version information, the sound cues through the system's player, the tests that run
# under Wine, and what the zip and the installer are made from.

enable_language(RC)

# Qt's serial port under Wine does not reliably get the "data arrived" notification it reads on.
# A build for the tests under Wine polls the port instead; the release never does.
option(DOSIX_WINE_SERIAL_POLL "Poll the serial port for arriving bytes (test builds under Wine only)"
       OFF)
if(DOSIX_WINE_SERIAL_POLL)
    target_sources(dosix_device PRIVATE device/WineSerialPoll.cpp)
    target_compile_definitions(dosix_device PUBLIC DOSIX_WINE_SERIAL_POLL)
endif()

# The sound cues: winmm's PlaySound.
target_sources(dosix_ui PRIVATE ui/WaveCue_win.cpp)
target_link_libraries(dosix_ui PUBLIC winmm)

# The icon: the same drawing as on Linux, rendered at Windows' icon sizes into one .ico, which
# the executables carry and the windows show (Qt's ICO reader; there is no SVG engine here).
# Made when CMake runs, so that the libraries of every folder may use it as a source, and made
# again when the drawing changes.
find_program(DOSIX_RSVG rsvg-convert REQUIRED)
find_program(DOSIX_ICOTOOL icotool REQUIRED)
set(icon_svg ${CMAKE_SOURCE_DIR}/packaging/calderdosixxe.svg)
set(icon_dir ${CMAKE_BINARY_DIR}/icon)
set(DOSIX_ICON ${icon_dir}/calderdosixxe.ico)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${icon_svg})
if(NOT EXISTS ${DOSIX_ICON} OR ${icon_svg} IS_NEWER_THAN ${DOSIX_ICON})
    file(MAKE_DIRECTORY ${icon_dir})
    set(icon_pngs)
    foreach(size 16 24 32 48 64 256)
        set(png ${icon_dir}/calderdosixxe-${size}.png)
        execute_process(COMMAND ${DOSIX_RSVG} -w ${size} -h ${size} -o ${png} ${icon_svg}
                        COMMAND_ERROR_IS_FATAL ANY)
        list(APPEND icon_pngs ${png})
    endforeach()
    execute_process(COMMAND ${DOSIX_ICOTOOL} -c -o ${DOSIX_ICON} ${icon_pngs}
                    COMMAND_ERROR_IS_FATAL ANY)
endif()
qt_add_resources(dosix_ui winicon PREFIX /icons BASE ${icon_dir} FILES ${DOSIX_ICON})

# Each executable's version information (what Explorer's Properties show) and icon.
function(dosix_windows_resources target description)
    set(DOSIX_RC_NAME ${target})
    set(DOSIX_RC_DESCRIPTION ${description})
    set(DOSIX_RC_ICON ${DOSIX_ICON})
    set(rc ${CMAKE_BINARY_DIR}/rc/${target}.rc)
    configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/version.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
    set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${DOSIX_ICON})
endfunction()
dosix_windows_resources(CalderDosixXE "Pump Control")
dosix_windows_resources(dosix-run "Pump Control: scripts from the command line")
dosix_windows_resources(dosix-plot "Pump Control: a run record as a picture")
dosix_windows_resources(dosix-guard "Pump Control: the guardian that stops the pump")
# The window program is a window program: no console comes up beside it.
set_target_properties(CalderDosixXE PROPERTIES WIN32_EXECUTABLE ON)

if(DOSIX_TESTS)
    enable_testing()
    add_subdirectory(tests/windows)
endif()

# What the zip and the installer hold, beside Qt's and the runtime's libraries (which
# tools/build-windows.sh adds): the programs, the example script, the README, its manuals and the licence.
install(TARGETS CalderDosixXE dosix-run dosix-plot dosix-guard RUNTIME DESTINATION .)
install(FILES examples/example.ssc DESTINATION examples)
install(FILES README.md packaging/copyright DESTINATION doc)
install(DIRECTORY docs/ DESTINATION doc/docs FILES_MATCHING PATTERN "*.md" PATTERN "*.png")
install(FILES ${DOSIX_ICON} DESTINATION .)
