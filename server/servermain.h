#pragma once

// The whole program behind main(): switches, registration, and the server's run on the session bus.
int serverMain(int argc, char** argv);
