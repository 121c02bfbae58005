#pragma once

// The bodies of the fuzz targets, one function each: bytes in, 0 out; anything the
// sanitizers or the checks inside object to aborts. libFuzzer drives them in the
// -DFUZZ=ON build (one <name>_fuzz program each, see libfuzzer_main.cpp); the ordinary
// test suite replays every stored input through them (tests/fuzz/fuzz_replay_test.cpp),
// so that a crash once found stays a regression case in every build.

#include <cstddef>
#include <cstdint>

// client.conf as a whole file: the loader accepts or refuses it, never more.
int fuzz_config(const uint8_t* data, size_t size);

// The relay's answer and the first tunnel bytes behind it, arriving in reads of any
// length: the answer is whole after exactly 78 bytes and no tunnel byte is taken.
int fuzz_relay_answer(const uint8_t* data, size_t size);

// The gate link's bytes in any split, through the frame reader and the gate's dispatch
// (every command id, both direction bits, any body), with calls waiting for answers:
// nothing but an unknown request is answered with an error, and every call completes
// exactly once.
int fuzz_gate_frames(const uint8_t* data, size_t size);

// A control socket peer's bytes, collected in reads of any length: the frame codec's
// verdict is given once and kept, and a whole frame is exactly what encode() makes.
int fuzz_control_frame(const uint8_t* data, size_t size);

// A state memfd's bytes: refused with a reason, or accepted as exactly what encode()
// writes for the state read.
int fuzz_handover_state(const uint8_t* data, size_t size);
