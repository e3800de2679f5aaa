// Whether uses are collected (collection.cpp): the tracking limit, the
// collection switch and the operator's DO_NOT_TRACK. Read without the lock.
#ifndef PELKO_SRC_COLLECTION_H
#define PELKO_SRC_COLLECTION_H

namespace pelko {

// False when the host switched collection off or DO_NOT_TRACK is set.
bool collecting();
// The tracking limit; 0 when there is none.
unsigned long long trackingLimit();
// Reads DO_NOT_TRACK again: once set, collection stays off.
void checkDoNotTrack();

}  // namespace pelko

#endif  // PELKO_SRC_COLLECTION_H
