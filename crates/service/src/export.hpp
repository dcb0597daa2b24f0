// SERVICE_EXPORT marks what a shared build of the library exports: the public
// functions and the classes with members defined out of line. The library is
// compiled with hidden visibility, so nothing else (internals, renderings)
// leaves a shared build. Constants only; safe from any thread.
#pragma once

// A static build defines SERVICE_STATIC for the library and its users: its
// symbols stay hidden, so that a program's own shared library that links it
// in does not export them in turn.
#if defined(SERVICE_STATIC)
#define SERVICE_EXPORT
#elif defined(__GNUC__) || defined(__clang__)
#define SERVICE_EXPORT __attribute__((visibility("default")))
#else
#define SERVICE_EXPORT
#endif
