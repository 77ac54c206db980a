/* Compiled as C99 with -pedantic-errors: the public header must stay plain C. */
#include "vocade/VocadeEngine.h"

int vocadeHeaderIsC99(void)
{
    VocadeEvents_t events;
    (void)events;
    return (int)(sizeof(VocadeEvents_t) / sizeof(void (*)(void)));
}
