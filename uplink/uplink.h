#pragma once

// The uplink's threads, what each does, and what it may touch:
//
//   thread           does                                  may touch
//   ---------------  ------------------------------------  ------------------------------------------------------
//   the caller's     Subscribe (before Start), Start,      everything, while no thread of the uplink runs; while
//   (the runner's)   Stop, Wake, Figures, AckedId          they run only OutboxPump's wake-up and stop's drain
//                                                          time (under its mutex_), its figures (figures_mutex_),
//                                                          the atomics of both parts and UplinkLogger (a lock of
//                                                          its own)
//   any thread       Publish, Wake (a store commit's       MqttSession::Publish (client_mutex_, shared);
//                    report, on the committing thread)     OutboxPump's wake-up (mutex_)
//   network          connects and reconnects with a        MqttSession's client and atomics, its offline state
//   (MqttSession::   back-off, drives the client           (offline_mutex_), the attempt's cause (cause_mutex_);
//   network_)        (mosquitto_loop), gives a silent      OutboxPump::Acknowledged (mutex_) and OutboxPump::Wake;
//                    broker up, and runs its callbacks:    the subscription's handler; UplinkLogger
//                    "online" and the subscription on a
//                    connection, the connection's state,
//                    every acknowledgement, each message
//                    on the subscribed topic, the
//                    client's log
//   outbox           reads the event table, publishes      OutboxPump's own members without a lock (no other
//   (OutboxPump::    events and door status, takes the     thread touches them while it runs), acks_ under mutex_,
//   thread_)         acknowledgements, keeps the ack       figures_ under figures_mutex_; MqttSession::Publish,
//                    file, refreshes the figures; at a     connected, TakeReconnected; the DoorStateSource callback;
//                    stop, waits for what is in flight     UplinkLogger
//
// Who calls the MQTT client (libmosquitto, made safe for threads with
// mosquitto_threaded_set): the caller's thread makes and sets it up (Open,
// before the network thread runs), and at Stop, once the outbox thread is
// joined, publishes "offline", disconnects, and destroys it once the network
// thread is joined too (under client_mutex_, exclusive, so that a Publish
// from any thread finds a client or none); the network thread connects,
// runs the loop and publishes "online" and subscribes from the connect
// callback; the outbox thread publishes every event and door status
// message; Publish, from any thread, a message of its caller's.
//
// Locks: the uplink's locks are taken one at a time, but for UplinkLogger's,
// which is innermost (held around no call: a client error logged while Stop
// holds offline_mutex_ takes it), and the client's own under client_mutex_.
// The client's callbacks take OutboxPump::mutex_, offline_mutex_ and
// cause_mutex_ on the network thread; the outbox thread holds no uplink lock
// when it publishes or calls DoorStateSource (which takes the runner's
// devices lock: the uplink's threads come before Runner::devices_mutex_ in
// the lock order). Stop holds offline_mutex_ around its one publish, so that
// the acknowledgement finds the message's id. A commit's Wake takes
// OutboxPump::mutex_ alone, under whatever the committing thread holds (a
// door's store_mutex_): nothing of the uplink's is held while the store is
// called.

#include <cstdint>
#include <string>

#include "uplink/mqtt_session.h"
#include "uplink/outbox_pump.h"
#include "uplink/uplink_config.h"
#include "uplink/uplink_logger.h"

namespace uplink {

// Sends every stored event to an MQTT broker, at least once: the event
// table is the outbox (read by id on a connection of its own), the id up to
// which the broker has acknowledged everything is kept in `ack_file`, and a
// restart resumes after it. Events are published with QoS 1 on a persistent
// session; the backlog goes out in id order at the configured rate, then
// each new event as it is stored, found at once when the store's commit
// calls Wake and at the next poll otherwise. It receives only what its
// owner subscribes to, for its owner to judge: nothing it receives acts on
// the doors by itself.
//
// It owns and wires two parts: MqttSession, the connection, and
// OutboxPump, which feeds the connection from the event table.
class Uplink {
 public:
  Uplink(UplinkConfig config, std::string database, std::string ack_file, DoorStateSource doors, UplinkLog log);
  ~Uplink();
  Uplink(const Uplink&) = delete;
  Uplink& operator=(const Uplink&) = delete;

  // Reads the password and the acknowledged id, then connects in the
  // background (an unreachable broker is retried, never a reason to stop).
  // Throws std::runtime_error for a password file or an ack file that
  // cannot be used.
  void Start();
  // Waits for the acknowledgements of the events in flight, publishes the
  // runner's "offline" on the presence topic, disconnects and keeps the
  // acknowledged id; the waits take 1.5 s at most together, however the
  // broker answers. Safe to call twice.
  void Stop();

  // Before Start: at every connection, subscribe (QoS 1) to `topic` and
  // hand each message on it to `handler` on the network thread (which must
  // not block). Without a call the uplink subscribes to nothing
  // (publish-only).
  void Subscribe(std::string topic, MessageHandler handler);
  // Any thread, once started: one QoS 1 message, not retained; false when
  // the client did not take it. Apart from the outbox's events (not counted
  // in its figures).
  bool Publish(const std::string& topic, const std::string& payload);

  // Rows stored: look now rather than at the next poll.
  void Wake() { pump_.Wake(); }
  UplinkFigures Figures() const;
  // Every row with an id above this one may not have reached the broker;
  // retention must keep them.
  std::int64_t AckedId() const { return pump_.acked_id(); }

 private:
  const UplinkConfig config_;
  const std::string ack_file_;
  UplinkLogger logger_;
  MqttSession session_;
  OutboxPump pump_;
  bool started_ = false;
};

}  // namespace uplink
