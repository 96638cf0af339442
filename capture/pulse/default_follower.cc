#include "capture/pulse/default_follower.h"

namespace marrowfen {

namespace {

// PipeWire names these placeholders when it has no such device.
constexpr const char* kDefaultSink = "@DEFAULT_SINK@";
constexpr const char* kDefaultSource = "@DEFAULT_SOURCE@";

std::string text(const char* s) {
    return s != nullptr ? s : "";
}

}  // namespace

void DefaultFollower::found(const pa_sink_info& info) {
    recordedSource_ = text(info.monitor_source_name);
    deviceName_ = text(info.name);
    deviceIndex_ = info.index;
    description_ = text(info.description);
}

bool DefaultFollower::found(const pa_source_info& info) {
    if (info.monitor_of_sink != PA_INVALID_INDEX) return false;
    recordedSource_ = text(info.name);
    deviceName_ = text(info.name);
    deviceIndex_ = info.index;
    description_ = text(info.description);
    return true;
}

void DefaultFollower::foundListedDefault() {
    if (deviceName_ == knownDefault_) return;
    knownDefault_ = deviceName_;
    lookOnStart_ = true;
}

void DefaultFollower::started(pa_context* context) {
    if (!lookOnStart_) return;
    lookOnStart_ = false;
    checkDefault(context);
}

void DefaultFollower::forgetDevice() {
    recordedSource_.clear();
    description_.clear();
}

void DefaultFollower::onServerChange(pa_context* context, pa_subscription_event_type_t type,
                                     uint32_t index) {
    if (owner_.runningStream() == nullptr) {
        lookOnStart_ = true;
        return;
    }
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        checkDefault(context);
    } else if (facility == (device_ == Device::output ? PA_SUBSCRIPTION_EVENT_SINK
                                                      : PA_SUBSCRIPTION_EVENT_SOURCE) &&
               kind == PA_SUBSCRIPTION_EVENT_REMOVE && index == deviceIndex_) {
        // A named device is waited for where it was, never replaced.
        if (!named_.empty()) {
            owner_.sourceTaken();
            return;
        }
        // Some servers move the stream on, others leave it unlinked and
        // silent: either way it belongs on the default sink now.
        forceFollow_ = true;
        checkDefault(context);
    }
}

void DefaultFollower::checkDefault(pa_context* context) {
    track(pa_context_get_server_info(context, &onServerInfo, this));
}

void DefaultFollower::onServerInfo(pa_context* context, const pa_server_info* info, void* self) {
    auto* me = static_cast<DefaultFollower*>(self);
    if (info == nullptr) return;
    const bool output = me->device_ == Device::output;
    std::string name = text(output ? info->default_sink_name : info->default_source_name);
    if (name == (output ? kDefaultSink : kDefaultSource)) name.clear();
    if (!me->named_.empty()) name = me->named_;
    // Before the stream runs this only learns the default: the sink asked
    // for is recorded even when it is not the default.
    if (me->owner_.runningStream() == nullptr) {
        me->knownDefault_ = name;
        return;
    }
    // Other server changes (the default source, say) leave the stream be.
    if (name == me->knownDefault_ && !me->forceFollow_) return;
    me->knownDefault_ = name;
    if (name.empty()) {
        if (me->forceFollow_) {
            // Moved off a sink that went, with none left to follow.
            me->forceFollow_ = false;
            me->owner_.noDeviceLeft();
        }
        return;
    }
    if (output) {
        me->track(pa_context_get_sink_info_by_name(context, name.c_str(), &onSinkInfo, me));
    } else {
        me->track(pa_context_get_source_info_by_name(context, name.c_str(), &onSourceInfo, me));
    }
}

void DefaultFollower::onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto* me = static_cast<DefaultFollower*>(self);
    if (eol != 0 || info == nullptr || info->monitor_source_name == nullptr) return;
    me->foundDefault(info->monitor_source_name, info->name, info->index, info->description);
}

void DefaultFollower::onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* self) {
    auto* me = static_cast<DefaultFollower*>(self);
    if (eol != 0 || info == nullptr || info->name == nullptr) return;
    if (info->monitor_of_sink != PA_INVALID_INDEX) {
        // With no input left, a server may name a monitor its default: for
        // an input that is none at all.
        if (me->forceFollow_ && me->owner_.runningStream() != nullptr) {
            me->forceFollow_ = false;
            me->owner_.noDeviceLeft();
        }
        return;
    }
    me->foundDefault(info->name, info->name, info->index, info->description);
}

void DefaultFollower::foundDefault(const std::string& source, const char* name, uint32_t index,
                                   const char* description) {
    pa_stream* stream = owner_.runningStream();
    if (stream == nullptr) return;
    if (source == recordedSource_) {
        // Already there: the server moved the stream to the default itself.
        away_ = false;
        if (forceFollow_) {
            forceFollow_ = false;
            deviceName_ = text(name);
            deviceIndex_ = index;
            description_ = text(description);
            tell(description_);
        }
        return;
    }
    forceFollow_ = false;
    if (away_) {
        away_ = false;
        owner_.sourceTaken();
        return;
    }
    movingTo_ = source;
    movingToDevice_ = text(name);
    movingToIndex_ = index;
    movingToDescription_ = text(description);
    // The server moves the stream between sources without closing it, so
    // its timeline goes on: nothing buffered is dropped, nothing repeated.
    track(pa_context_move_source_output_by_name(pa_stream_get_context(stream),
                                                pa_stream_get_index(stream), source.c_str(),
                                                &onMoveDone, this));
}

void DefaultFollower::onMoveDone(pa_context*, int success, void* self) {
    auto* me = static_cast<DefaultFollower*>(self);
    if (me->movingTo_.empty()) return;  // onStreamMoved has told already
    if (success && me->owner_.runningStream() != nullptr) {
        me->owner_.sourceChanged();
        me->recordedSource_ = me->movingTo_;
        me->arrived();
    }
    me->movingTo_.clear();
}

void DefaultFollower::onStreamMoved(pa_stream* stream, void* self) {
    auto* me = static_cast<DefaultFollower*>(self);
    if (me->owner_.runningStream() == nullptr) return;
    const std::string source = text(pa_stream_get_device_name(stream));
    if (source == me->recordedSource_) return;
    me->recordedSource_ = source;
    me->owner_.sourceChanged();
    if (!me->movingTo_.empty() && source == me->movingTo_) {
        me->movingTo_.clear();
        me->arrived();
        return;
    }
    // The server moved it (the sink went away, the default source changed):
    // onto some source it chose, which need not be the default sink's
    // monitor, and may be a microphone.
    me->forceFollow_ = true;
    me->away_ = true;
    me->checkDefault(pa_stream_get_context(stream));
}

// The move asked for is done.
void DefaultFollower::arrived() {
    away_ = false;
    deviceName_ = movingToDevice_;
    deviceIndex_ = movingToIndex_;
    description_ = movingToDescription_;
    tell(description_);
}

void DefaultFollower::tell(const std::string& description) {
    // One line per change of sink, however many steps the server took.
    if (deviceName_ == toldDevice_) return;
    toldDevice_ = deviceName_;
    owner_.movedTo(description);
}

void DefaultFollower::cancel() {
    operations_.cancelAll();
    movingTo_.clear();
    forceFollow_ = false;
    away_ = false;
}

}  // namespace marrowfen
