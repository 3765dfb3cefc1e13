// What the start-up wires together.
#pragma once

namespace app {

// Fills every slot through which one subsystem reaches another (the account's
// neighbours, the settings commands' hooks, the session, the overlay, the
// menu, the dictionary, the correction follower, the selection tools, voice
// commands, meetings and the meeting helper). `run` calls it once before the
// application is built; it holds nothing of the running application.
void install_neighbours();

}  // namespace app
