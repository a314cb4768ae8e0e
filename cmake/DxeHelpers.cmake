# Shared build settings and the function that defines a driver in either flavour.

set(DXE_WARNINGS -Wall -Wextra -Werror)

# Where the host flavour finds the firmware-flavour images (tests and dxe-emu).
set(DXE_FIRMWARE_DIR "${CMAKE_SOURCE_DIR}/build/firmware" CACHE PATH "Firmware-flavour build tree")

if(DXE_FIRMWARE)
  set(DXE_CODE_FLAGS ${DXE_WARNINGS} -Wglobal-constructors)
else()
  # Driver and kit code stay freestanding in the host flavour too: no C++ library headers.
  set(DXE_CODE_FLAGS ${DXE_WARNINGS} -fno-exceptions -fno-rtti -nostdinc++)
  if(DXE_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  endif()
endif()

# Code that follows the firmware rules (kit, drivers, platform support).
function(dxe_firmware_code target)
  target_compile_options(${target} PRIVATE ${DXE_CODE_FLAGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
endfunction()

# dxe_add_driver(<Name> NAMESPACE <ns> SOURCES <files...> [RESOURCES <rc>] [LIBS <libs...>])
# Firmware flavour: <Name>.efi with the kit linked in and _ModuleEntryPoint calling <ns>::DriverEntry.
# Host flavour: static library <Name> for test programs and dxe-emu --host-drivers, with its own copy
# of the kit in <ns> (host programs reach it through KIT_DRIVER_MODULE(<ns>) of kit/Module.h).
function(dxe_add_driver name)
  cmake_parse_arguments(D "" "NAMESPACE" "SOURCES;RESOURCES;LIBS" ${ARGN})
  if(DXE_FIRMWARE)
    add_executable(${name} ${D_SOURCES} ${CMAKE_SOURCE_DIR}/kit/firmware/ModuleEntry.cpp)
    set_source_files_properties(${CMAKE_SOURCE_DIR}/kit/firmware/ModuleEntry.cpp TARGET_DIRECTORY ${name}
      PROPERTIES COMPILE_DEFINITIONS "DXE_DRIVER_NAMESPACE=${D_NAMESPACE}")
    if(D_RESOURCES)
      foreach(rc ${D_RESOURCES})
        get_filename_component(rc_name ${rc} NAME_WE)
        set(res ${CMAKE_CURRENT_BINARY_DIR}/${rc_name}.res)
        add_custom_command(OUTPUT ${res}
          COMMAND ${CMAKE_RC_COMPILER} /nologo /fo ${res} -- ${rc}
          DEPENDS ${rc} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} VERBATIM)
        target_sources(${name} PRIVATE ${res})
        set_source_files_properties(${res} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
      endforeach()
    endif()
    target_link_libraries(${name} PRIVATE kit ${D_LIBS})
  else()
    # The kit is compiled into the library inside the driver's namespace: each host driver keeps
    # its own kit state (saved table pointers, located protocols), as each image does.
    add_library(${name} STATIC ${D_SOURCES} ${DXE_KIT_HOST_SOURCES})
    target_compile_definitions(${name} PRIVATE DXE_KIT_NAMESPACE=${D_NAMESPACE})
    target_link_libraries(${name} PUBLIC kit_hardware_hook ${D_LIBS})
  endif()
  dxe_firmware_code(${name})
endfunction()
