// The entry points of the probe module, found with dlsym.
#pragma once

extern "C" {
// The line of keel_probe_call's call of `callback`.
extern const int keel_probe_call_line;
// Each calls callback(arg) from a frame of its own.
void keel_probe_call(void (*callback)(void*), void* arg);
void keel_probe_call_no_debug(void (*callback)(void*), void* arg);
// Calls callback(arg) through a helper inlined into it.
void keel_probe_call_inlined(void (*callback)(void*), void* arg);
// The lines of the helper's call and of keel_probe_call_inlined's call of it.
extern const int keel_probe_inlined_lines[2];
}
