// core/types.h — the plain scalar types shared by every library of the system.
#pragma once

typedef int BOOL;

#ifndef FALSE
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif
