// A sound card for the live deck's tests, as an ALSA external plug-in: it takes samples at the
// pace of a real card, by the monotonic clock, and appends what it is given to a regular file,
// so that a write never waits on anyone. Its buffer's room is honest (what has been played of
// it), it can pause, and it drains at its own pace. The tests name it in an .asoundrc:
//
//   pcm_type.paced_card { lib "/path/libasound_module_pcm_paced_card.so" }
//   pcm.paced { @args [ FILE ] @args.FILE { type string } type paced_card file $FILE }
//
// and play on "paced:'/path/to/file'".
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <fcntl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace {

constexpr long kTickNs = 5000000;  // the poll descriptor wakes every 5 ms

struct PacedCard {
    snd_pcm_ioplug_t io{};
    int fd = -1;                 // the file the samples go to
    int timer = -1;              // the poll descriptor
    uint64_t played = 0;         // frames played since prepare
    uint64_t written = 0;        // frames taken since prepare
    double lastTime = 0;         // when played was brought up to date
    bool running = false;        // started and not paused
};

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Plays what the time since the last look allows, never more than was written, and less than
// a whole buffer at a time (the position is reported within the buffer).
void advance(PacedCard& card) {
    const double t = now();
    if (card.running) {
        uint64_t frames = uint64_t((t - card.lastTime) * card.io.rate);
        const uint64_t most = card.io.buffer_size - 1;
        if (frames > most) frames = most;
        if (frames > card.written - card.played) frames = card.written - card.played;
        card.played += frames;
        // Time not spent playing (a dry buffer) is not made up for later, as on a real card.
        card.lastTime = frames == 0 || card.played == card.written ? t : card.lastTime + double(frames) / card.io.rate;
    } else {
        card.lastTime = t;
    }
}

PacedCard& cardOf(snd_pcm_ioplug_t* io) { return *static_cast<PacedCard*>(io->private_data); }

int start(snd_pcm_ioplug_t* io) {
    PacedCard& card = cardOf(io);
    advance(card);
    card.running = true;
    return 0;
}

int stop(snd_pcm_ioplug_t* io) {
    cardOf(io).running = false;
    return 0;
}

int pause(snd_pcm_ioplug_t* io, int enable) {
    PacedCard& card = cardOf(io);
    advance(card);
    card.running = enable == 0;
    return 0;
}

snd_pcm_sframes_t pointer(snd_pcm_ioplug_t* io) {
    PacedCard& card = cardOf(io);
    advance(card);
    return snd_pcm_sframes_t(card.played % io->buffer_size);
}

snd_pcm_sframes_t transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                           snd_pcm_uframes_t size) {
    PacedCard& card = cardOf(io);
    const char* data = static_cast<const char*>(areas[0].addr) + (areas[0].first + areas[0].step * offset) / 8;
    const size_t bytes = size * io->channels * 2;
    for (size_t done = 0; done < bytes;) {
        const ssize_t n = ::write(card.fd, data + done, bytes - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -EIO;
        done += size_t(n);
    }
    card.written += size;
    return snd_pcm_sframes_t(size);
}

int prepare(snd_pcm_ioplug_t* io) {
    PacedCard& card = cardOf(io);
    card.played = card.written = 0;
    card.running = false;
    card.lastTime = now();
    return 0;
}

int pollRevents(snd_pcm_ioplug_t* io, struct pollfd*, unsigned, unsigned short* revents) {
    uint64_t ticks;
    (void)!::read(cardOf(io).timer, &ticks, sizeof ticks);
    *revents = POLLOUT;
    return 0;
}

int closeCard(snd_pcm_ioplug_t* io) {
    PacedCard* card = &cardOf(io);
    ::close(card->fd);
    ::close(card->timer);
    delete card;
    return 0;
}

const snd_pcm_ioplug_callback_t callbacks = [] {
    snd_pcm_ioplug_callback_t c{};
    c.start = start;
    c.stop = stop;
    c.pointer = pointer;
    c.transfer = transfer;
    c.close = closeCard;
    c.prepare = prepare;
    c.pause = pause;
    c.resume = nullptr;
    c.poll_revents = pollRevents;
    return c;
}();

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(paced_card) {
    const char* path = nullptr;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* entry = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(entry, &id) < 0) continue;
        if (std::strcmp(id, "file") == 0 && snd_config_get_string(entry, &path) < 0) return -EINVAL;
    }
    if (path == nullptr || stream != SND_PCM_STREAM_PLAYBACK) return -EINVAL;

    PacedCard* card = new PacedCard;
    card->fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    card->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (card->fd < 0 || card->timer < 0) {
        if (card->fd >= 0) ::close(card->fd);
        if (card->timer >= 0) ::close(card->timer);
        delete card;
        return -errno;
    }
    const itimerspec every{{0, kTickNs}, {0, kTickNs}};
    timerfd_settime(card->timer, 0, &every, nullptr);

    card->io.version = SND_PCM_IOPLUG_VERSION;
    card->io.name = "paced card for tests";
    card->io.callback = &callbacks;
    card->io.private_data = card;
    card->io.poll_fd = card->timer;
    card->io.poll_events = POLLIN;
    card->io.mmap_rw = 0;
    int error = snd_pcm_ioplug_create(&card->io, name, stream, mode);
    if (error < 0) {
        ::close(card->fd);
        ::close(card->timer);
        delete card;
        return error;
    }
    const unsigned accesses[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    const unsigned formats[] = {SND_PCM_FORMAT_S16};
    if ((error = snd_pcm_ioplug_set_param_list(&card->io, SND_PCM_IOPLUG_HW_ACCESS, 1, accesses)) < 0 ||
        (error = snd_pcm_ioplug_set_param_list(&card->io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
        (error = snd_pcm_ioplug_set_param_minmax(&card->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2)) < 0 ||
        (error = snd_pcm_ioplug_set_param_minmax(&card->io, SND_PCM_IOPLUG_HW_RATE, 8000, 192000)) < 0 ||
        (error = snd_pcm_ioplug_set_param_minmax(&card->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 128, 1 << 16)) < 0 ||
        (error = snd_pcm_ioplug_set_param_minmax(&card->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0 ||
        (error = snd_pcm_ioplug_set_param_minmax(&card->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 256, 1 << 20)) < 0) {
        snd_pcm_ioplug_delete(&card->io);
        return error;
    }
    *pcmp = card->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(paced_card);

}  // extern "C"
