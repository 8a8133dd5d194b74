// The C++ runtime's error exits, for the launcher that carries the runtime
// inside it (linked only into that kvsetup, never into kvcore).
//
// The standard containers report a length or range fault, or a failed
// allocation, through the std::__throw_* functions.  Nothing in the launcher
// catches an exception, so the library's versions would end the process
// through std::terminate.  These end it the same way, with a message on
// standard error and abort(), but without linking the exception classes they
// throw: those bring in the rest of the old string implementation and, with
// it, std::random_device, which alone raises the C library version the
// launcher needs (arc4random) and adds about 50 KB.  Defining all of them
// keeps the library's own definitions out of the link altogether.
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <string>  // declares the std::__throw_* functions

namespace {
// dprintf, not stderr: a reference to the C library's stream object from the
// program would put that object into the launcher's dynamic symbols.
[[noreturn]] void Stop(const char* kind, const char* what) {
    dprintf(STDERR_FILENO, "kvsetup: %s%s%s\n", kind, what != nullptr ? ": " : "", what != nullptr ? what : "");
    std::abort();
}
}  // namespace

namespace std {
void __throw_bad_exception() { Stop("bad_exception", nullptr); }
void __throw_bad_alloc() { Stop("out of memory", nullptr); }
void __throw_bad_array_new_length() { Stop("bad_array_new_length", nullptr); }
void __throw_bad_cast() { Stop("bad_cast", nullptr); }
void __throw_bad_typeid() { Stop("bad_typeid", nullptr); }
void __throw_logic_error(const char* what) { Stop("logic_error", what); }
void __throw_domain_error(const char* what) { Stop("domain_error", what); }
void __throw_invalid_argument(const char* what) { Stop("invalid_argument", what); }
void __throw_length_error(const char* what) { Stop("length_error", what); }
void __throw_out_of_range(const char* what) { Stop("out_of_range", what); }
void __throw_out_of_range_fmt(const char* format, ...) { Stop("out_of_range", format); }
void __throw_runtime_error(const char* what) { Stop("runtime_error", what); }
void __throw_range_error(const char* what) { Stop("range_error", what); }
void __throw_overflow_error(const char* what) { Stop("overflow_error", what); }
void __throw_underflow_error(const char* what) { Stop("underflow_error", what); }
}  // namespace std
