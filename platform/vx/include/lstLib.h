// Doubly linked lists of nodes that the caller allocates (a NODE at the start of each
// record). No locking: the caller serialises. lstFree frees every node with free().
#pragma once

#include <vxWorks.h>

typedef struct node {
    struct node* next;
    struct node* previous;
} NODE;

typedef struct {
    NODE node;   // node.next: the first node, node.previous: the last
    int count;
} LIST;

#ifdef __cplusplus
extern "C" {
#endif

void lstInit(LIST* pList);
// Appends at the end.
void lstAdd(LIST* pList, NODE* pNode);
void lstDelete(LIST* pList, NODE* pNode);
int lstCount(LIST* pList);
// Null when the list is empty or the node is the last.
NODE* lstFirst(LIST* pList);
NODE* lstLast(LIST* pList);
NODE* lstNext(NODE* pNode);
// Takes every node out and frees it; the list is empty afterwards.
void lstFree(LIST* pList);

#ifdef __cplusplus
}
#endif
