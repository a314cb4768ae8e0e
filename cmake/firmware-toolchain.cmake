# PE32+ boot-service driver images: clang for the Windows x64 object format, lld-link.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_AR llvm-ar CACHE FILEPATH "")
set(CMAKE_RANLIB llvm-ranlib CACHE FILEPATH "")
set(CMAKE_RC_COMPILER llvm-rc CACHE FILEPATH "")
# No C runtime exists for this target, so compiler checks stop at an archive.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(DXE_FIRMWARE ON CACHE BOOL "Firmware flavour" FORCE)

set(DXE_FIRMWARE_CFLAGS "--target=x86_64-unknown-windows -ffreestanding -fno-exceptions -fno-rtti -mno-red-zone -mno-stack-arg-probe -Os -ffunction-sections -fno-threadsafe-statics -fno-builtin")
set(CMAKE_C_FLAGS_INIT "${DXE_FIRMWARE_CFLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${DXE_FIRMWARE_CFLAGS}")
set(CMAKE_CXX_FLAGS_MINSIZEREL_INIT "")
set(CMAKE_C_FLAGS_MINSIZEREL_INIT "")

find_program(DXE_LLD_LINK lld-link REQUIRED)
set(CMAKE_EXECUTABLE_SUFFIX .efi)
set(CMAKE_EXECUTABLE_SUFFIX_CXX .efi)
set(CMAKE_CXX_LINK_EXECUTABLE
    "${DXE_LLD_LINK} /nologo /machine:x64 /subsystem:efi_boot_service_driver /nodefaultlib /opt:ref /dynamicbase /Brepro /entry:_ModuleEntryPoint <LINK_FLAGS> <OBJECTS> <LINK_LIBRARIES> /out:<TARGET>")

# The Generic platform sets up no header dependency tracking; clang writes make-style depfiles.
set(CMAKE_DEPFILE_FLAGS_C "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
set(CMAKE_DEPFILE_FLAGS_CXX "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
set(CMAKE_C_DEPFILE_FORMAT gcc)
set(CMAKE_CXX_DEPFILE_FORMAT gcc)
set(CMAKE_C_DEPENDS_USE_COMPILER TRUE)
set(CMAKE_CXX_DEPENDS_USE_COMPILER TRUE)
