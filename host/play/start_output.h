// The output the plug-in writes to when a play starts part way into a tape, or must halt at a
// point: it wraps the real output and
//   - drops the samples before the start point (the module renders the tape from its start, so
//     the signal's phase carries over exactly as in a full play), reporting room enough for the
//     module to render them at full speed; and those from the end point on, alike;
//   - holds the samples from a gate point on until the gate is moved (the deck halts at the end
//     of a file), taking the module's whole last block so that the halt is exact to the sample;
//   - reports no room while paused, so that a device that cannot pause still stops being fed.
// Positions count samples of the whole tape, from its start.
//
// Usage:
//   Out_Module* out = startPointOutput(fileOutput(...));
//   setStartPoint(44100 * 60);            // before Play
//   setGate(kNoGate);                     // any time
//   uint64_t heard = tapePositionHeard();  // the tape sample being heard now (about)
#pragma once

#include <cstdint>

#include "platform/plugin_records.h"

constexpr uint64_t kNoGate = UINT64_MAX;

Out_Module* startPointOutput(Out_Module* inner);

// The first sample of the tape that reaches the output; set before the module's Play (which
// it readies for: the counts below start again from nothing).
void setStartPoint(uint64_t sample);
uint64_t startPoint();

// The first sample of the tape that no longer reaches the output (kNoGate: none); set before
// the module's Play.
void setEndPoint(uint64_t sample);

// Samples from this tape position on are held back until the gate moves past them.
void setGate(uint64_t sample);

// Tape samples the module has written so far (dropped, passed on and held alike).
uint64_t tapeSamplesWritten();

// The tape position of what the real output is playing now: the start point plus the output's
// own clock, so about to the millisecond.
uint64_t tapePositionHeard();

// The real output has played everything it was given.
bool outputDrained();
