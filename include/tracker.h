/*
 * pelko: the tracking table.
 *
 * The library files every tracked use into a four-level tree of singly linked
 * lists: one top record, its interface records (one per interface code), their
 * feature nodes (one per pair of feature code and operation code) and their
 * instance nodes (one per use). Every list grows at its front, so each reads
 * from the newest entry to the oldest. Field order and types are part of the
 * interface: hosts and the report writers walk the lists through them.
 *
 * The node operations below work on nodes the caller hands in. Those handed a
 * top record, an interface record or a feature node that may be the library's
 * own (the get, is-present and add operations) first file every use tracked
 * before the call, taking the library lock for that while the library holds a
 * table; the others take no lock. Create operations return NULL when memory runs out (nothing stays
 * allocated); add operations then return PELKO_GENERIC_FAILURE and link
 * nothing. Delete operations never unlink: delete whole lists, or nodes that
 * are in no list. Nodes of the library's own table belong to the library:
 * read them only, and only while no other thread calls into the library.
 */
#ifndef PELKO_TRACKER_H
#define PELKO_TRACKER_H

#include <time.h>

#include "PELKOErrorCodes.h"
#include "pelkoExport.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One tracked use. */
typedef struct _InstanceTrackingList {
  time_t mTime;
  struct _InstanceTrackingList* mNext;
} PELKOInstanceTrackingNode;

/* One pair of feature code and operation code under one interface. */
typedef struct _FeatureTrackingNode {
  char* mFeatureCode; /* the node's own copy */
  int opCode;
  PELKOInstanceTrackingNode* mFeatureInstanceTrackingListHead;
  struct _FeatureTrackingNode* mNext;
} PELKOFeatureTrackingNode;

/* One interface code. */
typedef struct _InterfaceTrackingRecord {
  int mInterfaceCode;
  PELKOFeatureTrackingNode* mFeatureTrackingTableHead;
  struct _InterfaceTrackingRecord* mNext;
} PELKOInterfaceTrackingTableRecord;

/* The top record; the table never holds more than one. */
typedef struct _TrackingTableRecord {
  PELKOInterfaceTrackingTableRecord* mInterfaceTrackingTableListHead;
  struct _TrackingTableRecord* mNext;
} PELKOTrackingTableRecord;

/* Create: a new unlinked node owned by the caller (release it with its delete),
 * or NULL. createFeatureTrackingNode copies the code; NULL code gives NULL. */
PELKO_EXPORT PELKOInstanceTrackingNode* createInstanceTrackingNode(time_t inTime);
PELKO_EXPORT PELKOFeatureTrackingNode* createFeatureTrackingNode(const char* inFeatureCode, int opCode);
PELKO_EXPORT PELKOInterfaceTrackingTableRecord* createInterfaceTrackingRecord(int inInterfaceCode);

/* Add: create one node and put it in front of the parent's list; the parent
 * owns it. PELKO_NULL_ARGUMENT for a NULL argument, PELKO_GENERIC_FAILURE when
 * memory runs out, PELKO_SUCCESS otherwise. No test for an equal node. */
PELKO_EXPORT PELKOErrorCode addInstanceToFeatureTrackingNode(time_t inTime,
                                                             PELKOFeatureTrackingNode* inFeatureTable);
PELKO_EXPORT PELKOErrorCode addFeatureTrackingNodeToInterfaceTrackingTable(
    const char* inFeatureCode, int opCode, PELKOInterfaceTrackingTableRecord* inInterfaceTrackingTable);
PELKO_EXPORT PELKOErrorCode addInterfaceNodeToTrackingTable(int inInterfaceCode,
                                                            PELKOTrackingTableRecord* inTrackingTable);

/* Presence tests: false for NULL arguments. Codes compare whole and byte-wise. */
PELKO_EXPORT bool isInterfaceNodePresentInTrackingTable(int inInterfaceCode,
                                                        const PELKOTrackingTableRecord* inTrackingTable);
PELKO_EXPORT bool isFeatureTrackingNodePresentInInterfaceTrackingTable(
    const char* inFeatureCode, int opCode, const PELKOInterfaceTrackingTableRecord* inInterfaceTrackingTable);

/* Lookups: the first matching node from the front, still owned by its parent,
 * or NULL. */
PELKO_EXPORT PELKOInterfaceTrackingTableRecord* getInterfaceTrackingTable(
    int inInterfaceCode, PELKOTrackingTableRecord* inTrackingTable);
PELKO_EXPORT PELKOFeatureTrackingNode* getFeatureTrackingNode(
    const char* inFeatureCode, int opCode, PELKOInterfaceTrackingTableRecord* inInterfaceTrackingTable);

/* Deletes: release the node with everything below it (list deletes: every node
 * from the given one to the end). PELKO_NULL_ARGUMENT for NULL. */
PELKO_EXPORT PELKOErrorCode deleteInstanceTrackingNode(PELKOInstanceTrackingNode* inInstanceRecord);
PELKO_EXPORT PELKOErrorCode deleteInstanceTrackingList(PELKOInstanceTrackingNode* inInstanceList);
PELKO_EXPORT PELKOErrorCode deleteFeatureTrackingNode(PELKOFeatureTrackingNode* inFeatureTrackingNode);
PELKO_EXPORT PELKOErrorCode deleteFeatureTrackingList(PELKOFeatureTrackingNode* inFeatureTrackingList);
PELKO_EXPORT PELKOErrorCode deleteInterfaceTrackingTableRecord(PELKOInterfaceTrackingTableRecord* inRecord);
PELKO_EXPORT PELKOErrorCode deleteInterfaceTrackingTable(PELKOInterfaceTrackingTableRecord* inHead);
PELKO_EXPORT PELKOErrorCode deleteTrackingTableRecord(PELKOTrackingTableRecord* inRecord);
PELKO_EXPORT PELKOErrorCode deleteTrackingTable(PELKOTrackingTableRecord* inHead);

/* The library's table. These take the library lock.
 * getTrackingTableHead: the top record (still owned by the library) or NULL
 * while nothing is tracked; walk it only while no other thread calls in.
 * initializeTrackingData and cleanTrackingData release the whole table and
 * leave it empty; both always return PELKO_SUCCESS. */
PELKO_EXPORT PELKOTrackingTableRecord* getTrackingTableHead(void);
PELKO_EXPORT PELKOErrorCode initializeTrackingData(void);
PELKO_EXPORT PELKOErrorCode cleanTrackingData(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PELKO_TRACKER_H */
