# Hardened code for the builds that ship, as Debian's dpkg-buildflags gives it for
# hardening=+all: a strong stack protector and format-string checks everywhere; on
# Linux also the fortified C library calls, stack-clash probes, control-flow marking,
# position-independent code, and relocations made read-only after immediate binding.
# The sanitizer and fuzz builds bring their own instrumentation and leave this out.
#
# Windows: MinGW-w64 links the stack protector's support (libssp) statically; its guard
# is seeded through ADVAPI32's CryptGenRandom. ASLR (high entropy) and DEP are the
# linker's defaults there and stay on.

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
if(WIN32)
  # The driver links libssp only when the link asks for the protector too.
  add_link_options(-fstack-protector-strong)
endif()

if(NOT WIN32)
  # _FORTIFY_SOURCE needs an optimizing build; a toolchain may define its own level
  # already, so it is undefined first.
  add_compile_options(-fPIE -fstack-clash-protection
                      $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                      $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  add_link_options(LINKER:-z,relro LINKER:-z,now)

  # Control-flow marking is the processor's: branch-target and shadow-stack notes on
  # x86, branch protection (BTI and return-address signing) on 64-bit Arm, as
  # dpkg-buildflags chooses them; other processors get none.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
    add_compile_options(-fcf-protection)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
    add_compile_options(-mbranch-protection=standard)
  endif()
endif()
