// start_dos.cpp - the start of ADDQUORV.COM, and the few C library functions
// that the run and the compiler need. DOS loads a .COM file at offset 0x100
// of one segment, with CS, DS, ES and SS all set to it; the code that g++
// makes with -m16 takes its addresses as offsets in that segment, with
// 32-bit registers, so they must stay below 64 KiB.
#include <cstdlib>

// The entry. It checks that DOS gave the program memory up to the top of its
// stack (DOS gives a .COM file less than 64 KiB when no more is free), moves
// the stack there with the upper half of ESP cleared, clears the zeroed data,
// which DOS does not, and ends with main's status.
asm(R"(
  .section .start, "ax", @progbits
  .globl start
start:
  movw %cs, %ax
  addw $memory_paragraphs, %ax
  jc 1f
  cmpw %ax, 2                 # the program segment prefix: the first segment past its memory
  jb 1f
  movl $stack_top, %esp
  cld
  movl $bss_start, %edi
  movl $bss_end, %ecx
  subl %edi, %ecx
  xorl %eax, %eax
  rep stosb %al, %es:(%edi)
  calll main
  pushl %eax
  calll exit
1:
  movw $2f, %dx
  movb $9, %ah
  int $0x21
  movw $0x4c01, %ax
  int $0x21
2:
  .ascii "Not enough memory.\r\n$"

  .text
  .globl memcpy, memset, memchr, memcmp

# void *memcpy(void *to, const void *from, size_t n)
memcpy:
  pushl %esi
  pushl %edi
  movl 12(%esp), %edi
  movl 16(%esp), %esi
  movl 20(%esp), %ecx
  movl %edi, %eax
  rep movsb (%esi), %es:(%edi)
  popl %edi
  popl %esi
  retl

# void *memset(void *to, int c, size_t n)
memset:
  pushl %edi
  movl 8(%esp), %edi
  movl 12(%esp), %eax
  movl 16(%esp), %ecx
  movl %edi, %edx
  rep stosb %al, %es:(%edi)
  movl %edx, %eax
  popl %edi
  retl

# void *memchr(const void *s, int c, size_t n)
memchr:
  pushl %edi
  movl 8(%esp), %edi
  movl 12(%esp), %eax
  movl 16(%esp), %ecx
  testl %ecx, %ecx
  jz 1f
  repne scasb %es:(%edi), %al
  jne 1f
  leal -1(%edi), %eax
  popl %edi
  retl
1:
  xorl %eax, %eax
  popl %edi
  retl

# int memcmp(const void *a, const void *b, size_t n)
memcmp:
  pushl %esi
  pushl %edi
  movl 12(%esp), %esi
  movl 16(%esp), %edi
  movl 20(%esp), %ecx
  xorl %eax, %eax             # equal, and ZF set, when n is 0
  repe cmpsb %es:(%edi), (%esi)
  je 1f
  movzbl -1(%esi), %eax
  movzbl -1(%edi), %ecx
  subl %ecx, %eax
1:
  popl %edi
  popl %esi
  retl
)");

// Ends the program with status through DOS, which closes its files.
extern "C" void exit(int status) noexcept {
  asm volatile("int $0x21" : : "a"(0x4c00 | (status & 0xff)));
  __builtin_unreachable();
}
