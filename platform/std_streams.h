// The standard descriptors 0, 1 and 2 when the process starts without them.
#ifndef LUMO_PLATFORM_STD_STREAMS_H_
#define LUMO_PLATFORM_STD_STREAMS_H_

namespace lumo {

// Opens the null device on each of the descriptors 0, 1 and 2 that is
// closed, so that the next file or socket the process opens never takes
// one of them (a connection on descriptor 0 would be read as standard input,
// one on 1 would receive the object's bytes); and records which ones were
// closed for StdStreamWasClosed. Call it first in main, before anything
// opens a descriptor. Returns false when the null device cannot be opened
// (a descriptor stays closed).
bool OpenClosedStdStreams();

// Whether descriptor fd (0, 1 or 2) was closed when OpenClosedStdStreams
// ran; false for any other descriptor, or before the call. Once it ran, a
// closed standard input reads as empty like the null device itself or an
// empty pipe: only this record tells them apart.
bool StdStreamWasClosed(int fd);

}  // namespace lumo

#endif  // LUMO_PLATFORM_STD_STREAMS_H_
