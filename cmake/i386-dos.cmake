# Cross-builds ADDQUORV.COM, a DOS program, with the machine's own g++ and its
# 32-bit headers (Debian: g++ and g++-multilib). With -m16 g++ makes code for
# the real mode of a 386 or later, using 32-bit operands; the program stands
# alone: no C library (src/start_dos.cpp has the little it needs), no
# exceptions, no run-time type information, and a flat .COM image laid out by
# dos-com.ld. Build it with CMAKE_BUILD_TYPE=MinSizeRel. An inline variable
# that two objects use (the entry's lines, in the run and in the file
# services) is made weak, not GNU-unique: with a unique one, ld links the
# references of the object whose copy it drops to address 0.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)
set(CMAKE_CXX_COMPILER g++)
set(ADD_QUORVANT_DOS ON)
set(CMAKE_CXX_FLAGS_INIT
    "-m16 -march=i386 -ffreestanding -fno-exceptions -fno-rtti -fno-pie -fno-stack-protector \
-fno-asynchronous-unwind-tables -fno-threadsafe-statics -fno-gnu-unique \
-ffunction-sections -fdata-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-nostdlib -static -no-pie -Wl,--build-id=none -Wl,--gc-sections -Wl,--orphan-handling=error \
-Wl,-T,${CMAKE_CURRENT_LIST_DIR}/dos-com.ld")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
