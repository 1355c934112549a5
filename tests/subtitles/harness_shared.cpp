// The streamer tests' helpers and the transcoding harness, compiled into
// this program too (each test folder is a program of its own).
#include "tests/streamer/streamer_fixture.cpp"
#include "tests/transcode/transcoding_harness.cpp"
