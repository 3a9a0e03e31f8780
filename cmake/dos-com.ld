/* dos-com.ld - lays out ADDQUORV.COM: DOS loads a .COM file at offset 0x100
   of one segment, after the program segment prefix, and runs it from its
   first byte. Code, data, the zeroed data and the stack all live in that one
   64 KiB segment; the link fails when they do not fit. */
OUTPUT_FORMAT(binary)
ENTRY(start)

stack_size = 4096;

SECTIONS
{
  . = 0x100;
  .text : {
    KEEP(*(.start))
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  /* Nothing runs before main: a constructor or destructor would be skipped. */
  .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
  ASSERT(SIZEOF(.init_array) == 0, "static constructors are not run in ADDQUORV.COM")

  .bss (NOLOAD) : ALIGN(4) {
    bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    bss_end = .;
  }
  /* The stack grows down from stack_top, below 0x10000: pushes move SP
     alone, and the code addresses the stack with all of ESP. */
  . = ALIGN(16);
  . += stack_size;
  stack_top = .;
  ASSERT(stack_top < 0x10000, "ADDQUORV.COM does not fit in 64 KiB")
  /* The paragraphs of memory from the start of the segment to the top of the stack. */
  memory_paragraphs = (stack_top + 15) / 16;

  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.fini_array*) *(.dtors*) }
}
