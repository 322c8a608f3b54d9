/*
 * Keeps a doubly linked list in which the head's own node holds the first element in next and the
 * last in previous. lstInit must run before the other calls, and lstFree passes every node to
 * free, so each must start its own heap block.
 */
#include <lstLib.h>

#include <cstdlib>

void lstInit(LIST* l) {
    l->node.next = nullptr;
    l->node.previous = nullptr;
    l->count = 0;
}

void lstAdd(LIST* l, NODE* n) {
    n->next = nullptr;
    n->previous = l->node.previous;
    if (l->node.previous) l->node.previous->next = n;
    else l->node.next = n;
    l->node.previous = n;
    l->count++;
}

void lstDelete(LIST* l, NODE* n) {
    if (n->previous) n->previous->next = n->next;
    else l->node.next = n->next;
    if (n->next) n->next->previous = n->previous;
    else l->node.previous = n->previous;
    l->count--;
}

int lstCount(LIST* l) { return l->count; }
NODE* lstFirst(LIST* l) { return l->node.next; }
NODE* lstLast(LIST* l) { return l->node.previous; }
NODE* lstNext(NODE* n) { return n->next; }

void lstFree(LIST* l) {
    NODE* n = l->node.next;
    while (n) {
        NODE* next = n->next;
        std::free(n);
        n = next;
    }
    lstInit(l);
}
