#pragma once

// The uplink's threads, what each does, and what it may touch:
//
//   thread           does                                  may touch
//   ---------------  ------------------------------------  ------------------------------------------------------
//   the caller's     Start, Stop, Wake, Figures, AckedId   everything, while no thread of the uplink runs; while
//   (the runner's)                                         they run only OutboxPump's wake-up (under its mutex_),
//                                                          its figures (figures_mutex_), the atomics of both parts
//                                                          and UplinkLogger (a lock of its own)
//   network          connects and reconnects with a        MqttSession's client and atomics, its offline state
//   (MqttSession::   back-off, drives the client           (offline_mutex_); OutboxPump::Acknowledged (mutex_)
//   network_)        (mosquitto_loop) and runs its         and OutboxPump::Wake; UplinkLogger
//                    callbacks: "online" on a connection,
//                    the connection's state, every
//                    acknowledgement, the client's errors
//   outbox           reads the event table, publishes      OutboxPump's own members without a lock (no other
//   (OutboxPump::    events and door status, takes the     thread touches them while it runs), acks_ under mutex_,
//   thread_)         acknowledgements, keeps the ack       figures_ under figures_mutex_; MqttSession::Publish,
//                    file, refreshes the figures           connected, TakeReconnected; the DoorStateSource callback;
//                                                          UplinkLogger
//
// Who calls the MQTT client (libmosquitto, made safe for threads with
// mosquitto_threaded_set): the caller's thread makes and sets it up (Open,
// before the network thread runs), and at Stop, once the outbox thread is
// joined, publishes "offline", disconnects, and destroys it once the network
// thread is joined too; the network thread connects, runs the loop and
// publishes "online" from the connect callback; the outbox thread publishes
// every event and door status message. Nothing else publishes.
//
// Locks: the uplink's locks are taken one at a time, but for UplinkLogger's,
// which is innermost (held around no call: a client error logged while Stop
// holds offline_mutex_ takes it). The client's callbacks take OutboxPump::mutex_ and offline_mutex_ on the
// network thread; the outbox thread holds no uplink lock when it publishes
// or calls DoorStateSource (which takes the runner's devices lock: the uplink's
// threads come before Runner::devices_mutex_ in the lock order). Stop holds
// offline_mutex_ around its one publish, so that the acknowledgement finds
// the message's id.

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
// each new event as it is stored. It publishes only: nothing it receives
// acts on the doors.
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
