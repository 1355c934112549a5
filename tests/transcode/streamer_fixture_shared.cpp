// The streamer tests' loopback session, torrent and HTTP helpers, compiled
// into this program too (each test folder is a program of its own).
#include "tests/streamer/streamer_fixture.cpp"
