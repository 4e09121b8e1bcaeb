#pragma once
// Keeps freed frame buffers in the heap for reuse. By default glibc hands blocks of a few
// megabytes back to the system on free and maps them again on the next allocation, so every
// frame-sized buffer costs a round of page faults; with these settings a 4K frame's buffer is
// reused instead. Call once at start-up, before threads are started.
namespace velm {
void tune_allocator();
}
