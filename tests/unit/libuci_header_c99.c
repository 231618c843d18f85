/* libuci_header_c99.c: the UCI library header used from C99, as C programs include it */
#include <uci.h>

#include <string.h>

/* Walks a hand-made list with the header's macros; returns the count. */
int libuci_header_c99_check(void)
{
	struct uci_element items[3];
	struct uci_list head;
	struct uci_element *e;
	int n = 0;

	memset(items, 0, sizeof items);
	head.next = &items[0].list;
	head.prev = &items[2].list;
	for (int i = 0; i < 3; i++) {
		items[i].list.next = i < 2 ? &items[i + 1].list : &head;
		items[i].list.prev = i > 0 ? &items[i - 1].list : &head;
		items[i].type = UCI_TYPE_ITEM;
	}
	uci_foreach_element(&head, e) {
		if (e->type == UCI_TYPE_ITEM && UCI_LOOKUP_COMPLETE == 2)
			n++;
	}
	return uci_list_empty(&head) ? -1 : n;
}
