// Hands a provider to the daemon and serves the daemon's host calls into its sources.
#include "ExtensionService.h"

#include <thread>

#include "hostos/cmio.h"
#include "hostos_internal/signature.h"

namespace cmio {

namespace detail {

namespace {

// Registers the process's provider with the daemon, then turns the daemon's host calls into calls
// on the provider, device and stream sources and sends back the answers. Host calls arrive on the
// connection's reader thread, which does the bookkeeping itself and leaves the source calls to the
// provider's client queue. The other way, streams hand frames, consume requests and output notices
// to the host, which names them by the numbers the daemon gave at registration. A consume tries a
// ring of shared memory first and otherwise asks the daemon. The start records the host, publishes
// it and then attaches it to the streams, in that order.
constexpr const char* kErrorDomain = "hostos.camera-host";

// The provider this process published, and the listener of the host calls the daemon makes into
// it (reader thread).
struct Published final : DaemonConnection::Listener {
    std::mutex mutex;
    std::shared_ptr<DaemonExtensionHost> host;  // guarded by mutex
    // A local static is initialised once even when several threads arrive together, so the
    // listener is registered a single time, and before the first registration goes out, as listen
    // requires.
    static Published& instance() {
        static Published* p = [] {
            auto* made = new Published();  // used by reader threads until the process ends
            DaemonConnection::listen(proto::kHostCalls, made);
            return made;
        }();
        return *p;
    }
    void event(DaemonConnection& connection, ipc::Message& m) override {
        // forConnection returns an owning pointer and releases the mutex, so the call runs
        // unlocked and the host survives a reset that happens meanwhile.
        if (auto h = forConnection(connection)) h->handle(m);
    }
    void connectionLost(DaemonConnection& connection) override {
        std::lock_guard lock(mutex);
        // The comparison keeps the late loss of an old connection from removing a host published
        // over a newer one. Clearing the pointer lets a later start publish again.
        if (host && host->connection() == &connection) host.reset();
    }
    std::shared_ptr<DaemonExtensionHost> forConnection(const DaemonConnection& c) {
        std::lock_guard lock(mutex);
        return host && host->connection() == &c ? host : nullptr;
    }
};

std::atomic<FaultSource> gFaultSource{nullptr};

std::vector<proto::Fault> faultsOf(const void* object) {
    // Loaded once, so the pointer tested for null is the same one that is called even if
    // setFaultSource runs in between.
    const FaultSource source = gFaultSource.load();
    return source != nullptr ? source(object) : std::vector<proto::Fault>{};
}

proto::Uuid uuidOf(const ns::UUID& id) {
    return id.bytes();
}

std::string truncated(const std::string& s) {
    // The limit counts bytes; a string within it comes back whole.
    return s.substr(0, proto::kMaxName);
}

// A consume that cannot be served: its completion comes with the error from a platform thread,
// never from inside the request.
void failLater(ExtensionStream::ConsumeCompletion completion, std::int64_t code) {
    // The thread owns the completion, so nothing of the caller has to outlive the request. A
    // completion that consumes again at once starts a fresh call on this thread instead of growing
    // the caller's stack.
    std::thread([c = std::move(completion), code] {
        c(nullptr, 0, 0, false, ns::Error{code, kErrorDomain});
    }).detach();
}

}  // namespace

// The provider must not be null. It is held weakly because the provider itself owns the host once
// attached; the source pointer and the queue are copied so that tasks can use them without locking
// the provider.
DaemonExtensionHost::DaemonExtensionHost(std::shared_ptr<DaemonConnection> connection,
                                         const std::shared_ptr<ExtensionProvider>& provider)
    : connection_(std::move(connection)),
      provider_(provider),
      providerSource_(provider->source()),
      queue_(provider->clientQueue()) {}

// Describes the provider's devices and streams in one message and waits for the daemon's list of
// numbers, which is matched to them by position. False means that nothing is usable: the provider
// is gone, the description is not valid, no reply came or the daemon refused. It blocks for up to
// the call timeout and must not run on the reader thread, where call returns at once without a
// reply.
bool DaemonExtensionHost::publish() {
    auto provider = provider_.lock();
    if (!provider) return false;
    proto::RegisterProvider reg;
    reg.request = connection_->nextRequest();
    // What the registration lists, in its order: each device, then its streams.
    std::vector<std::pair<std::shared_ptr<ExtensionDevice>, std::shared_ptr<ExtensionStream>>>
        order;
    for (const auto& device : provider->devices()) {
        // A device past the limit is left out of both the message and the order list, so the two
        // keep the same length.
        if (reg.devices.size() == proto::kMaxDevices) break;
        proto::DeviceDesc d;
        d.name = truncated(device->localizedName());
        d.id = uuidOf(device->deviceID());
        d.hasLegacyID = device->legacyDeviceID().has_value();
        d.legacyID = truncated(device->legacyDeviceID().value_or(""));
        d.faults = faultsOf(device.get());
        // One half of the pair is set in each entry: a device here, a stream below. The reply
        // handler tells them apart by that.
        order.emplace_back(device, nullptr);
        for (const auto& stream : device->streams()) {
            if (d.streams.size() == proto::kMaxStreamsPerDevice) break;
            proto::StreamDesc s;
            s.name = truncated(stream->localizedName());
            s.id = uuidOf(stream->streamID());
            s.direction = stream->direction() == ExtensionStreamDirection::Sink
                              ? proto::StreamDirection::Sink
                              : proto::StreamDirection::Source;
            s.clockType = static_cast<std::uint32_t>(stream->clockType());
            s.faults = faultsOf(stream.get());
            // A stream without a source is registered all the same, with no formats.
            if (ExtensionStreamSource* source = stream->source()) {
                for (const auto& f : source->formats()) {
                    if (!f || s.formats.size() == proto::kMaxFormats) continue;
                    auto dims = cm::videoFormatDescriptionGetDimensions(f->formatDescription());
                    if (dims.width <= 0 || dims.height <= 0) continue;
                    // The wire form puts the shortest duration first, the reverse of the order in
                    // which the format factory takes them.
                    s.formats.push_back(proto::FormatDesc{
                        cm::formatDescriptionGetMediaSubType(f->formatDescription()), dims.width,
                        dims.height, toWire(f->minFrameDuration()), toWire(f->maxFrameDuration())});
                }
            }
            d.streams.push_back(std::move(s));
            order.emplace_back(nullptr, stream);
        }
        reg.devices.push_back(std::move(d));
    }
    // Checked before anything is sent, so a description outside the protocol's limits fails here
    // and leaves nothing registered.
    if (!proto::valid(reg)) return false;
    // The handler owns the host, so the tables it fills exist for as long as the connection may
    // still run it.
    auto self = shared_from_this();
    auto reply = connection_->call(
        proto::encode(reg), reg.request, proto::Registered::kType, [self, order](ipc::Message& r) {
            // The tables are filled here, on the reader thread, before the daemon can send any host
            // call for the new objects.
            auto done = proto::decode<proto::Registered>(r);
            // The numbers fit by position alone, so a count that differs makes the whole reply
            // useless. The tables then stay empty and published_ stays false.
            if (!done || done->status != 0 || done->objects.size() != order.size()) return;
            // For device A with stream a1 and device B with streams b1 and b2, the order is A, a1,
            // B, b1, b2. The reply must hold five numbers, and objects[2] is that of B.
            for (std::size_t i = 0; i < order.size(); ++i) {
                const std::uint32_t id = done->objects[i];
                if (order[i].first) {
                    self->devices_[id] = order[i].first;
                } else {
                    self->streams_[id] = order[i].second;
                    // The reverse table, by address, serves the stream's own calls, which come
                    // with the object and need its number.
                    self->streamIds_[order[i].second.get()] = id;
                }
            }
            // Set after the tables are filled, because idOf and handle test it before they look
            // into them.
            self->published_ = true;
        });
    // A refusal is a reply too, so the flag has to be tested along with it.
    return reply && published_;
}

// Zero stands for no number: the host is not published, or the stream was not in the registration.
// Callers drop or fail the request then. The table is filled by the registration's reply handler
// and not changed afterwards, so the lookup takes no lock.
std::uint32_t DaemonExtensionHost::idOf(const ExtensionStream& stream) const {
    if (!published_) return 0;
    auto it = streamIds_.find(&stream);
    return it == streamIds_.end() ? 0 : it->second;
}

void DaemonExtensionHost::sendSampleBuffer(ExtensionStream& stream,
                                           const cm::SampleBuffer& sampleBuffer,
                                           ExtensionStreamDiscontinuityFlags discontinuity,
                                           std::uint64_t hostTimeInNanoseconds) {
    const std::uint32_t id = idOf(stream);
    if (id == 0 || !sampleBuffer || stream.direction() != ExtensionStreamDirection::Source) return;
    connection_->send([&](ipc::Message& m, SurfaceSender& surfaces) {
        proto::SendSample s{id, discontinuity, hostTimeInNanoseconds, {}};
        // Runs under the send lock, which guards the table of surfaces already sent. A buffer that
        // cannot be encoded abandons the send, and the frame is dropped.
        if (!surfaces.encode(sampleBuffer, s.sample, m)) return false;
        // The descriptors attached to m while the sample was encoded are set aside, because the
        // next line replaces the whole message; they then go back onto the new one.
        auto fds = std::move(m.fds);
        m = proto::encode(s);
        m.fds = std::move(fds);
        return true;
    });
}

void DaemonExtensionHost::consumeSampleBufferFromClient(
    ExtensionStream& stream, const ExtensionClientRef& client,
    ExtensionStream::ConsumeCompletion completion) {
    const std::uint32_t id = idOf(stream);
    if (id == 0 || !client || stream.direction() != ExtensionStreamDirection::Sink) {
        return failLater(std::move(completion), kCMIOHardwareBadStreamError);
    }
    const proto::Uuid clientID = uuidOf(client->clientID());
    if (auto ring = ringFor(id, clientID)) {
        // Passed without a move, since a ring that refuses leaves the completion to be used for
        // the request to the daemon below.
        if (ring->consume(completion)) return;
    }
    consumeOverDaemon(id, clientID, std::move(completion), false);
}

// Rings are stored by the daemon's ring number, but a consume knows just its stream and client,
// hence the search. The caller gets a share in the ring and can use it after the lock is released,
// even if the ring is closed meanwhile.
std::shared_ptr<CameraRing> DaemonExtensionHost::ringFor(std::uint32_t stream,
                                                         const proto::Uuid& client) {
    std::lock_guard lock(ringsMutex_);
    for (auto& [rid, r] : rings_) {
        if (r.stream == stream && r.client == client) return r.ring;
    }
    return nullptr;
}

// Asks the daemon for the next buffer and completes when the answer comes, on the reader thread.
// The daemon may answer that the buffers run in a ring. The consume then moves there, or, if no
// ring takes it, is asked once more with viaRing set. That second answer is final, so for example
// two such answers in a row end in an error and not in a loop.
void DaemonExtensionHost::consumeOverDaemon(std::uint32_t id, const proto::Uuid& client,
                                            ExtensionStream::ConsumeCompletion completion,
                                            bool viaRing) {
    const std::uint32_t request = connection_->nextRequest();
    // Shared between the reply handler and the failure path at the end, as either may have to run
    // it.
    auto shared = std::make_shared<ExtensionStream::ConsumeCompletion>(std::move(completion));
    // The connection stores the handler until the reply comes, and the host owns the connection.
    // Strong pointers here would make a cycle that keeps both alive.
    std::weak_ptr<DaemonConnection> weak = connection_;
    std::weak_ptr<DaemonExtensionHost> host = shared_from_this();
    bool sent = connection_->send(
        [&](ipc::Message& m, SurfaceSender&) {
            m = proto::encode(proto::Consume{request, id, client});
            return true;
        },
        request, proto::Consumed::kType,
        [shared, weak, host, id, client, viaRing](ipc::Message* r) {
            auto& done = *shared;
            // No reply will come because the connection broke; the camera hears that as not
            // running.
            if (r == nullptr) {
                return done(nullptr, 0, 0, false,
                            ns::Error{kCMIOHardwareNotRunningError, kErrorDomain});
            }
            auto c = proto::decode<proto::Consumed>(*r);
            auto connection = weak.lock();
            if (!c || !connection) {
                return done(nullptr, 0, 0, false,
                            ns::Error{kCMIOHardwareUnspecifiedError, kErrorDomain});
            }
            if (c->status == ring::kConsumeInRing && !viaRing) {
                // The writer's queue runs in a ring, told before this answer.
                auto self = host.lock();
                auto ring = self ? self->ringFor(id, client) : nullptr;
                if (ring && ring->consume(done)) return;
                if (self) return self->consumeOverDaemon(id, client, std::move(done), true);
            }
            // A status of 0 without a sample is also a failure and is reported as unspecified. The
            // flag for further buffers is passed on with the error.
            if (c->status != 0 || !c->hasSample) {
                return done(nullptr, 0, 0, c->hasMore,
                            ns::Error{c->status != 0 ? c->status : kCMIOHardwareUnspecifiedError,
                                      kErrorDomain});
            }
            // Allowed here because reply handlers run on the reader thread, which sampleFromWire
            // requires.
            cm::SampleBuffer buffer = connection->sampleFromWire(c->sample, *r);
            if (!buffer) {
                // The sequence number and discontinuity are still reported, so the extension can
                // tell which buffer was lost.
                return done(nullptr, c->sequence, c->discontinuity, c->hasMore,
                            ns::Error{kCMIOHardwareUnspecifiedError, kErrorDomain});
            }
            done(std::move(buffer), c->sequence, c->discontinuity, c->hasMore, std::nullopt);
        });
    // When send returns false the handler is never called, so the completion is still unused and
    // runs once.
    if (!sent) failLater(std::move(*shared), kCMIOHardwareNotRunningError);
}

void DaemonExtensionHost::notifyScheduledOutputChanged(ExtensionStream& stream,
                                                       const ExtensionScheduledOutput& output) {
    const std::uint32_t id = idOf(stream);
    if (id == 0 || stream.direction() != ExtensionStreamDirection::Sink) return;
    // Sent by a client-queue task of its own, after the caller's: the daemon, once woken, may take
    // this CPU, and a camera reports its output while it handles an answer, before it asks for its
    // next buffer.
    run([connection = connection_, notify = proto::NotifyOutput{id, output.sequenceNumber(),
                                                                output.hostTimeInNanoseconds()}] {
        // The message was built from the output before the task was queued, so the caller's object
        // may be gone by now.
        connection->post(proto::encode(notify));
    });
}

// The call number pairs the answer with the daemon's request. Connect, property read, start and
// stop each answer once on every path through their task; a disconnect is not answered.
void DaemonExtensionHost::answer(std::uint32_t call, std::int32_t status,
                                 const proto::Props& props) {
    connection_->post(proto::encode(proto::CallReply{call, status, props}));
}

void DaemonExtensionHost::run(std::function<void()> task) {
    // The task holds the host, which is what makes the bare this in the handlers' tasks valid. The
    // table of clients has no lock and is touched only in such tasks, so it relies on the queue
    // running them one at a time.
    dispatch::async(queue_, [self = shared_from_this(), task = std::move(task)] { task(); });
}

namespace {
std::string clientKey(const proto::Uuid& client) {
    // The raw bytes may contain zeros, so the length is given explicitly.
    return std::string(reinterpret_cast<const char*>(client.data()), client.size());
}
}  // namespace

namespace {

// The host calls the daemon makes into an extension, each with its handler in handle().
constexpr bool hostCall(const proto::MessageInfo& m) {
    // The two ring messages are accepted by type, on top of the range. A message added here needs
    // a handler in handle() as well.
    return proto::kHostCalls.contains(m.type) || m.type == proto::SinkRing::kType ||
           m.type == proto::RingSlot::kType;
}

}  // namespace

// Runs on the reader thread, so it must not wait for a source: source calls go through run, while
// client code and rings are handled in place, in message order. Tasks copy the payload, because
// the message does not outlive this call.
void DaemonExtensionHost::handle(ipc::Message& m) {
    if (!published_) return;
    proto::visit(
        proto::MessagesWhere<hostCall>{}, m,
        proto::Handlers{
            [&](proto::ClientConnect& payload) {
                auto* c = &payload;
                // The client's code as the daemon saw it at its handshake: what every check of the
                // client's code (its pid as a guest) is made on.
                if (c->hasCode) {
                    // Done before the task is queued, so the client's code is already known when
                    // connectClient runs. The descriptors are moved out of the message and so
                    // outlast it.
                    hostos::internal::rememberClientCode(clientKey(c->client), c->pid,
                                                         std::move(m.fds[0]), std::move(m.fds[1]));
                }
                run([this, c = *c] {
                    std::optional<std::string> signing;
                    if (c.hasSigningID) signing = c.signingID;
                    auto client =
                        std::make_shared<const ExtensionClient>(ns::UUID(c.client), signing, c.pid);
                    std::optional<ns::Error> error;
                    bool ok = providerSource_ != nullptr &&
                              providerSource_->connectClient(client, &error);
                    // Recorded only when the source accepts the client. A start for anyone else
                    // finds no entry and is refused.
                    if (ok) clients_[c.client] = client;
                    answer(c.call, ok ? 0 : kCMIODevicePermissionsError);
                });
                return true;
            },
            [&](proto::ClientDisconnect& payload) {
                auto* d = &payload;
                hostos::internal::forgetClientCode(clientKey(d->client));
                run([this, id = d->client] {
                    auto it = clients_.find(id);
                    // A client refused at connect has no entry, so the source hears a disconnect
                    // only for clients it accepted.
                    if (it == clients_.end()) return;
                    // Copied before the erase, which destroys the entry the iterator points to.
                    ExtensionClientRef client = it->second;
                    clients_.erase(it);
                    if (providerSource_ != nullptr) providerSource_->disconnectClient(client);
                });
                return true;
            },
            [&](proto::PropertiesRead& payload) {
                auto* p = &payload;
                run([this, p = *p] {
                    // A value is sent only if the source lists its key and also returns it, and
                    // its bit in present says so. A device that lists model and transport type but
                    // returns just the model gives present = kModel, with status 0. If the source
                    // returns no values at all, the answer is an error.
                    proto::Props props;
                    std::optional<ns::Error> error;
                    if (p.target == proto::PropertiesRead::kProvider) {
                        if (providerSource_ == nullptr)
                            return answer(p.call, kCMIOHardwareUnspecifiedError);
                        PropertySet keys = providerSource_->availableProperties();
                        auto values =
                            providerSource_->providerPropertiesForProperties(keys, &error);
                        if (!values) return answer(p.call, kCMIOHardwareUnspecifiedError);
                        if (keys.count(CMIOExtensionPropertyProviderManufacturer) &&
                            values->manufacturer()) {
                            props.present |= proto::Props::kManufacturer;
                            props.manufacturer = truncated(*values->manufacturer());
                        }
                        if (keys.count(CMIOExtensionPropertyProviderName) && values->name()) {
                            props.present |= proto::Props::kName;
                            props.name = truncated(*values->name());
                        }
                    } else if (p.target == proto::PropertiesRead::kDevice) {
                        auto it = devices_.find(p.object);
                        // The table refers to devices weakly, so a number whose device has been
                        // destroyed is answered like one that was never given.
                        auto device = it == devices_.end() ? nullptr : it->second.lock();
                        if (!device || device->source() == nullptr)
                            return answer(p.call, kCMIOHardwareBadDeviceError);
                        PropertySet keys = device->source()->availableProperties();
                        auto values = device->source()->devicePropertiesForProperties(keys, &error);
                        if (!values) return answer(p.call, kCMIOHardwareUnspecifiedError);
                        if (keys.count(CMIOExtensionPropertyDeviceModel) && values->model()) {
                            props.present |= proto::Props::kModel;
                            props.model = truncated(*values->model());
                        }
                        if (keys.count(CMIOExtensionPropertyDeviceTransportType) &&
                            values->transportType()) {
                            props.present |= proto::Props::kTransportType;
                            props.transportType = values->transportType()->integerValue();
                        }
                    } else {
                        auto it = streams_.find(p.object);
                        auto stream = it == streams_.end() ? nullptr : it->second.lock();
                        if (!stream || stream->source() == nullptr)
                            return answer(p.call, kCMIOHardwareBadStreamError);
                        PropertySet keys = stream->source()->availableProperties();
                        auto values = stream->source()->streamPropertiesForProperties(keys, &error);
                        if (!values) return answer(p.call, kCMIOHardwareUnspecifiedError);
                        if (keys.count(CMIOExtensionPropertyStreamActiveFormatIndex) &&
                            values->activeFormatIndex()) {
                            props.present |= proto::Props::kActiveFormatIndex;
                            props.activeFormatIndex = values->activeFormatIndex()->integerValue();
                        }
                        if (keys.count(CMIOExtensionPropertyStreamFrameDuration) &&
                            values->frameDuration()) {
                            cm::Time t = cm::timeMakeFromDictionary(&*values->frameDuration());
                            // A dictionary that does not make a valid time leaves the bit unset,
                            // so the daemon sees the duration as absent and the other properties
                            // still go out.
                            if ((t.flags & cm::kTimeFlags_Valid) != 0) {
                                props.present |= proto::Props::kFrameDuration;
                                props.frameDuration = toWire(t);
                            }
                        }
                        if (keys.count(CMIOExtensionPropertyStreamSinkBufferQueueSize) &&
                            values->sinkBufferQueueSize()) {
                            props.present |= proto::Props::kSinkBufferQueueSize;
                            props.sinkBufferQueueSize =
                                values->sinkBufferQueueSize()->integerValue();
                        }
                        if (keys.count(CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup) &&
                            values->sinkBuffersRequiredForStartup()) {
                            props.present |= proto::Props::kSinkBuffersRequired;
                            props.sinkBuffersRequired =
                                values->sinkBuffersRequiredForStartup()->integerValue();
                        }
                    }
                    answer(p.call, 0, props);
                });
                return true;
            },
            [&](proto::StartForClient& payload) {
                auto* s = &payload;
                run([this, s = *s] {
                    auto it = streams_.find(s.stream);
                    auto stream = it == streams_.end() ? nullptr : it->second.lock();
                    auto cit = clients_.find(s.client);
                    if (!stream || stream->source() == nullptr)
                        return answer(s.call, kCMIOHardwareBadStreamError);
                    if (cit == clients_.end()) return answer(s.call, kCMIODevicePermissionsError);
                    // Asked before the start, so a client the source turns down does not set the
                    // stream running. There is no count of running clients here: each authorised
                    // request calls the source's start.
                    if (!stream->source()->authorizedToStartStreamForClient(cit->second)) {
                        return answer(s.call, kCMIODevicePermissionsError);
                    }
                    std::optional<ns::Error> error;
                    bool started = stream->source()->startStreamAndReturnError(&error);
                    answer(s.call, started ? 0 : kCMIOHardwareUnspecifiedError);
                });
                return true;
            },
            [&](proto::SinkRing& payload) {
                if (payload.open) {
                    auto memory = RingMemory::adopt(m.fds, false);
                    if (!memory) return true;  // its consumes go on over the daemon, and fail
                    // Built before the lock is taken, which then covers just the change to the
                    // table.
                    auto r = std::make_shared<CameraRing>(payload.ring, std::move(*memory),
                                                          connection_, queue_);
                    std::lock_guard lock(ringsMutex_);
                    rings_[payload.ring] = Ring{payload.stream, payload.client, std::move(r)};
                    return true;
                }
                Ring closed;
                {
                    std::lock_guard lock(ringsMutex_);
                    auto it = rings_.find(payload.ring);
                    if (it == rings_.end()) return true;
                    // Taken out of the table before it is closed, so ringFor cannot hand the
                    // closing ring to a new consume. The lock is released before close and the
                    // sends that follow.
                    closed = std::move(it->second);
                    rings_.erase(it);
                }
                // The consumes that waited go over the daemon: to a fresh ring of the same writer,
                // or they fail as the writer is gone.
                for (auto& c : closed.ring->close()) {
                    // viaRing is false again, so the daemon may still direct the consume to the
                    // new ring.
                    consumeOverDaemon(closed.stream, closed.client, std::move(c), false);
                }
                return true;
            },
            [&](proto::RingSlot& payload) {
                std::shared_ptr<CameraRing> r;
                {
                    std::lock_guard lock(ringsMutex_);
                    auto it = rings_.find(payload.ring);
                    if (it != rings_.end()) r = it->second.ring;
                }
                // Done even when the ring is unknown: the message's surface is taken into the
                // receiver either way, since a later message may name a surface this process
                // already holds.
                auto kept = connection_->keepFromWire(payload.sample, m);
                // The slot is bound only with both a live ring and a mapped surface; otherwise it
                // stays as it was.
                if (r && kept)
                    r->bindSlot(payload.slot, payload.sample.surface, std::move(*kept),
                                payload.sample);
                return true;
            },
            [&](proto::StopForClient& payload) {
                auto* st = &payload;
                run([this, st = *st] {
                    auto it = streams_.find(st.stream);
                    auto stream = it == streams_.end() ? nullptr : it->second.lock();
                    if (stream && stream->source() != nullptr) {
                        std::optional<ns::Error> error;
                        stream->source()->stopStreamAndReturnError(&error);
                    }
                    // The answer is 0 in each case, even when the stream is gone or its source
                    // reports an error, so the daemon never sees a stop fail.
                    answer(st.call, 0);
                });
                return true;
            }});
}

// Takes effect for registrations built afterwards, since publish reads the faults while it
// describes the objects. Null turns them off.
void setFaultSource(FaultSource source) {
    gFaultSource.store(source);
}

}  // namespace detail

// Leaves the provider unpublished, without an error to the caller, when there is no daemon,
// another provider holds the place or the registration fails. It waits for the daemon's reply, so
// it can block for the call timeout.
void ExtensionProvider::startServiceWithProvider(
    const std::shared_ptr<ExtensionProvider>& provider) {
    if (!provider) return;
    auto connection = detail::DaemonConnection::get();
    if (!connection) return;  // no daemon: the provider stays unpublished
    auto host = std::make_shared<detail::DaemonExtensionHost>(connection, provider);
    {
        // Known before the registration goes out, so that no host call for its objects is missed.
        detail::Published& p = detail::Published::instance();
        // The lock ends with this block, before publish. Publishing waits for the reader thread,
        // which takes the same mutex to deliver events, so holding it would stall both until the
        // timeout.
        std::lock_guard lock(p.mutex);
        if (p.host) return;  // one provider per process
        p.host = host;
    }
    if (!host->publish()) {
        detail::Published& p = detail::Published::instance();
        std::lock_guard lock(p.mutex);
        // Frees the place, so that a later start can try again.
        p.host.reset();
        return;
    }
    // Last, because the streams need their numbers before a call of theirs can go through the
    // host. From here on the provider and its devices refuse additions.
    provider->attachHost(host);
}

}  // namespace cmio
