// Carries what libsndfile writes for a pipe (or socket) on to it, so that no thread is ever left
// waiting on a reader that stopped reading. libsndfile writes a descriptor itself and retries
// every write until it is taken, so a stalled reader would hold the decode thread in a sample
// write, and the thread that closes the file (and finishes the encoder) for ever. Given a pipe
// of its own instead, libsndfile treats the output just as it treats the destination (a pipe:
// the same bytes), while a thread of the relay reads that pipe and writes the destination with
// writeDescriptor's waits. Once the output has failed or the play is abandoned, the relay drops
// what comes, so every write of libsndfile is taken at once and its close ends.
//
// Usage:
//   PipeRelay relay;
//   if (relay.start(destination.fd(), failed)) sf_open_fd(relay.takeInput(), SFM_WRITE, &info, SF_TRUE);
//   ... sf_write_short ...; sf_close(sound);   // closes the input
//   relay.finish();                             // the rest carried (or dropped); the thread ended
#pragma once

#include <functional>
#include <thread>

class PipeRelay {
public:
    // Reports a failed write to the destination (an errno: EPIPE when its reader went away),
    // from the relay's thread, once; nothing more is written after it.
    using Failure = std::function<void(int error)>;

    PipeRelay() = default;
    ~PipeRelay() { finish(); }
    PipeRelay(const PipeRelay&) = delete;
    PipeRelay& operator=(const PipeRelay&) = delete;

    // Starts carrying to destination. False, with nothing started, when no pipe or thread can
    // be had (the caller then writes the destination itself).
    bool start(int destination, Failure failure);
    // The end to write into, handed over: the writer closes it once it is done. -1 when not
    // started, or taken already.
    int takeInput();
    // Once the writer has closed the input (a input not taken is closed here): carries the
    // rest (or drops it, once the output has failed or the play is abandoned) and ends the
    // thread. Nothing happens when it was not started.
    void finish();

private:
    void run();

    int destination_ = -1;
    int input_ = -1;   // the write end, until the writer closes it
    int output_ = -1;  // the read end, the thread's
    Failure failure_;
    std::thread thread_;
};
