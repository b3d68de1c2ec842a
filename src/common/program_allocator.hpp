#pragma once

// Settings of the memory allocator (jemalloc) that the command-line tool links; included once, by its
// entry file, never by the library (the Python module keeps its interpreter's allocator).
//
// Loading the models and starting each reading thread touch tens of megabytes of fresh memory. On
// 4 KB pages that is tens of thousands of page faults before the first plate is read, a third of a
// one-image run and more of every thread's first images. Huge pages for the allocator's memory
// (where the system allows them on request) take most of those faults away; two arenas keep the
// resident memory close to what the C library's allocator uses. MALLOC_CONF in the environment still
// adds to or overrides these. The server, which loads its models once and then serves for hours,
// keeps the C library's allocator: with this one it served no faster and held more memory.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "thp:always,metadata_thp:disabled,narenas:2";
}
