#include "capture/pulse/default_follower.h"

namespace marrowfen {

namespace {

// PipeWire names this placeholder when it has no sink.
constexpr const char* kDefaultSink = "@DEFAULT_SINK@";

std::string text(const char* s) {
    return s != nullptr ? s : "";
}

}  // namespace

void DefaultFollower::found(const pa_sink_info& info) {
    monitorSource_ = text(info.monitor_source_name);
    sinkName_ = text(info.name);
    sinkIndex_ = info.index;
    description_ = text(info.description);
}

void DefaultFollower::foundListedDefault() {
    if (sinkName_ == knownDefault_) return;
    knownDefault_ = sinkName_;
    lookOnStart_ = true;
}

void DefaultFollower::started(pa_context* context) {
    if (!lookOnStart_) return;
    lookOnStart_ = false;
    checkDefault(context);
}

void DefaultFollower::forgetSink() {
    monitorSource_.clear();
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
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK && kind == PA_SUBSCRIPTION_EVENT_REMOVE &&
               index == sinkIndex_) {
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
    std::string name = text(info->default_sink_name);
    if (name == kDefaultSink) name.clear();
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
            me->owner_.noSinkLeft();
        }
        return;
    }
    me->track(pa_context_get_sink_info_by_name(context, name.c_str(), &onSinkInfo, me));
}

void DefaultFollower::onSinkInfo(pa_context* context, const pa_sink_info* info, int eol,
                                 void* self) {
    auto* me = static_cast<DefaultFollower*>(self);
    if (eol != 0 || info == nullptr || info->monitor_source_name == nullptr) return;
    pa_stream* stream = me->owner_.runningStream();
    if (stream == nullptr) return;
    const std::string monitor = info->monitor_source_name;
    if (monitor == me->monitorSource_) {
        // Already there: the server moved the stream to the default itself.
        if (me->forceFollow_) {
            me->forceFollow_ = false;
            me->sinkName_ = text(info->name);
            me->sinkIndex_ = info->index;
            me->description_ = text(info->description);
            me->tell(me->description_);
        }
        return;
    }
    me->forceFollow_ = false;
    me->movingTo_ = monitor;
    me->movingToSink_ = text(info->name);
    me->movingToIndex_ = info->index;
    me->movingToDescription_ = text(info->description);
    // The server moves the stream between sources without closing it, so
    // its timeline goes on: nothing buffered is dropped, nothing repeated.
    me->track(pa_context_move_source_output_by_name(context, pa_stream_get_index(stream),
                                                    monitor.c_str(), &onMoveDone, me));
}

void DefaultFollower::onMoveDone(pa_context*, int success, void* self) {
    auto* me = static_cast<DefaultFollower*>(self);
    if (me->movingTo_.empty()) return;  // onStreamMoved has told already
    if (success && me->owner_.runningStream() != nullptr) {
        me->owner_.sourceChanged();
        me->monitorSource_ = me->movingTo_;
        me->arrived();
    }
    me->movingTo_.clear();
}

void DefaultFollower::onStreamMoved(pa_stream* stream, void* self) {
    auto* me = static_cast<DefaultFollower*>(self);
    if (me->owner_.runningStream() == nullptr) return;
    const std::string source = text(pa_stream_get_device_name(stream));
    if (source == me->monitorSource_) return;
    me->monitorSource_ = source;
    me->owner_.sourceChanged();
    if (!me->movingTo_.empty() && source == me->movingTo_) {
        me->movingTo_.clear();
        me->arrived();
        return;
    }
    // The server moved it (the sink went away): onto some source it chose,
    // which need not be the default sink's monitor.
    me->forceFollow_ = true;
    me->checkDefault(pa_stream_get_context(stream));
}

// The move asked for is done.
void DefaultFollower::arrived() {
    sinkName_ = movingToSink_;
    sinkIndex_ = movingToIndex_;
    description_ = movingToDescription_;
    tell(description_);
}

void DefaultFollower::tell(const std::string& description) {
    // One line per change of sink, however many steps the server took.
    if (sinkName_ == toldSink_) return;
    toldSink_ = sinkName_;
    owner_.movedTo(description);
}

void DefaultFollower::track(pa_operation* operation) {
    std::erase_if(operations_, [](pa_operation* op) {
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) return false;
        pa_operation_unref(op);
        return true;
    });
    if (operation != nullptr) operations_.push_back(operation);
}

void DefaultFollower::cancel() {
    for (pa_operation* op : operations_) {
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
        pa_operation_unref(op);
    }
    operations_.clear();
    movingTo_.clear();
    forceFollow_ = false;
}

}  // namespace marrowfen
