/* ce_crt.h first in a C source, the standard headers after it (crt_first_test.cpp). */
#include "ce_crt.h"

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

/* Prints a line, copies "CAN1:" into text and answers its length, and allocates a block
   (NULL when the allocation fails). */
int CrtFirstFromC(WCHAR *text, void **block) {
    printf("from C %d\n", 2);
    wcscpy(text, u"CAN1:");
    *block = malloc(16);
    return (int)wcslen(text);
}
