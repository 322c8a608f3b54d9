// Between the device side (usb_stack.cpp) and the host side (usb_host.cpp).
//
// The bus (cable, run bits, link state) belongs to the host side's bus thread; the
// device side hears of it through events queued for the controller's task. Host
// transactions (control, IN, OUT) go from the requesting host thread straight to the
// controller's queue. One mutex guards the device side's data and the queue; it is
// never held while a model register, a kernel call or firmware code runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace usbstack {

std::mutex& lock();
// Notified whenever a transfer is queued, a pipe ends or the connection changes.
std::condition_variable& changed();

enum class Event { Connect, Disconnect, Reset, Suspend, Resume };

// Core of the controller (0, 1), or -1 when none exists.
int controllerCore();
// Queues a bus event for the controller on `core` and waits until its task has run it
// (returns at once when no controller is on that core or its task is not running).
// `highSpeed` goes with Reset.
void busEvent(int core, Event event, bool highSpeed = false);

// One host transaction, in the socket's line form, for the connected controller:
// "setup ...", "in ...", "out ...". The reply line.
std::string transact(const std::string& line);
// Under lock(): whether a transfer is queued on endpoint `address`, and whether the
// device can take host traffic at all (connected, reset, not suspended).
bool erpQueuedLocked(uint8_t address);
bool deviceReadyLocked();
// The status fields the device side knows: "address=.. configuration=..".
std::string statusFields();

// Provided by the host side: makes the device on `core` leave the bus and come back
// (after its configuration changed). Any thread; does not wait.
void busReplug(int core);

// The board's USB cores (usb_core_model.h), or what stands when none is installed: no
// core, no run bit, the link and VBUS shown nowhere.
bool runBit(unsigned core);
bool forcedFullSpeed(unsigned core);
void linkSet(unsigned core, bool connected, bool enabled, bool highSpeed, bool suspended);
void busResetSeen(unsigned core);
void vbusSet(unsigned port, bool present);

}  // namespace usbstack
