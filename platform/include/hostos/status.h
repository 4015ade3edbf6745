// Statuses as the platform's tools print them: every status with its name and a sentence, never a
// bare number.
#pragma once

#include <cstdint>
#include <string>

namespace hostos {

// "'stop' (1937010544): <sentence>" for a status whose four bytes are printable characters (the
// camera hardware interface's), "errSecCSSignatureFailed (-67061): <sentence>" for the other
// statuses the platform gives, and "status N: <sentence>" for one it does not know. For
// kCMIOHardwareNotRunningError the sentence says why this process has no daemon: the reason the
// daemon sent when it refused or closed the connection, no daemon listening (and what is wrong
// with its runtime folder, if anything), or a daemon that did not answer in time. Any thread.
std::string statusText(std::int32_t status);

}  // namespace hostos
