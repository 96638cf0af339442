#pragma once

#include <pulse/pulseaudio.h>

#include <string>
#include <utility>

#include "capture/pulse/pulse_operation.h"

namespace marrowfen {

// Keeps a record stream on the server's default sink's monitor (or, for an
// input, on its default source), and knows which device it records: when
// the default changes it moves the stream there (the server keeps the
// stream's timeline: nothing lost or repeated); when the recorded device
// goes, on to the default, or tells the owner none is left. A monitor is
// never taken for an input: it hears the output, not the room. One move is
// told once, however many steps the server took.
//
// Threads: every call, and every libpulse callback, on the loop thread with
// the loop lock held; it guards every field.
class DefaultFollower {
  public:
    // What is followed: the default sink (its monitor is recorded), or the
    // default source that is no monitor.
    enum class Device { output, input };

    class Owner {
      public:
        virtual ~Owner() = default;
        // The stream while the capture runs, else null: nothing is followed.
        virtual pa_stream* runningStream() = 0;
        // The source under the stream changed (before movedTo, if told).
        virtual void sourceChanged() = 0;
        // The capture records another device now; description names it.
        virtual void movedTo(const std::string& description) = 0;
        // The recorded device went and no default is left to go to.
        virtual void noDeviceLeft() = 0;
        // The server put the stream on a source that is not the one
        // followed (or a named device went): what the stream holds from
        // there on is another device's, and moving it back would let some of
        // it through. A new stream on the followed device replaces it.
        virtual void sourceTaken() = 0;
    };

    // named: follow the device of that name instead of the default, whatever
    // the default does; when it goes the stream is given up (sourceTaken).
    DefaultFollower(Owner& owner, Device device, std::string named = {})
        : owner_(owner), device_(device), named_(std::move(named)) {}
    ~DefaultFollower() { cancel(); }
    DefaultFollower(const DefaultFollower&) = delete;
    DefaultFollower& operator=(const DefaultFollower&) = delete;

    // The sink a lookup found: its monitor is what the stream will record.
    void found(const pa_sink_info& info);
    // The source a lookup found, for an input; false (and nothing kept)
    // when it is a monitor.
    bool found(const pa_source_info& info);
    void forgetDevice();
    // The device found was the listing's default sink. If the server names another
    // now, the change came before any event could tell of it: it is followed
    // once the stream runs.
    void foundListedDefault();
    // The stream runs: a change seen while it was being made is looked at now.
    void started(pa_context* context);
    const std::string& recordedSource() const { return recordedSource_; }
    // The device followed by name, or empty: the default is followed.
    const std::string& named() const { return named_; }
    // False while the server has the stream on a source of its own choosing
    // (the default source changed, the recorded device went), until it is
    // back on the one followed: what comes meanwhile is not the device's.
    bool onFollowedSource() const { return !away_; }
    // The device recorded now is the one people were last told of.
    void markTold() { toldDevice_ = deviceName_; }
    // Tells of the device found, if it is not the one last told of.
    void tellIfMoved() { tell(description_); }
    // Tells of the device found, whichever was told of last.
    void tellArrival() {
        toldDevice_ = deviceName_;
        owner_.movedTo(description_);
    }

    // Asks the server for its default (answered before a stream exists, it
    // is only learnt).
    void checkDefault(pa_context* context);
    void onServerChange(pa_context* context, pa_subscription_event_type_t type, uint32_t index);
    static void onStreamMoved(pa_stream* stream, void* self);
    // Drops what is in flight.
    void cancel();

  private:
    static void onServerInfo(pa_context* context, const pa_server_info* info, void* self);
    static void onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self);
    static void onSourceInfo(pa_context* context, const pa_source_info* info, int eol, void* self);
    // The default a lookup found: its recorded source, its name, index and
    // description.
    void foundDefault(const std::string& source, const char* name, uint32_t index,
                      const char* description);
    static void onMoveDone(pa_context* context, int success, void* self);
    void arrived();
    void tell(const std::string& description);
    void track(pa_operation* operation) { operations_.track(operation); }

    Owner& owner_;
    const Device device_;
    const std::string named_;
    std::string recordedSource_;  // recorded now (for an input, the source itself)
    std::string deviceName_;      // ... its device, that device's index and its name for people
    uint32_t deviceIndex_ = PA_INVALID_INDEX;
    std::string description_;
    std::string toldDevice_;      // the device people were last told of
    std::string knownDefault_;    // the server's default device as last seen
    std::string movingTo_;        // the monitor a move asked for goes to
    std::string movingToDevice_;  // ... its device, its index, and how people call it
    uint32_t movingToIndex_ = PA_INVALID_INDEX;
    std::string movingToDescription_;
    bool forceFollow_ = false;  // the server moved us: make sure we are on the default
    bool away_ = false;         // ... and we are not back on a source we follow yet
    bool lookOnStart_ = false;  // the default may have changed while the stream was made
    PulseOperations operations_;
};

}  // namespace marrowfen
