// Stand-in for the control's side of tvexNodeRegistryOf, until the control
// holds a registry: no control has one yet, so nodes cannot register
// through the public calls.
#include "tarnvex_noderegistry.h"

TVex_NodeRegistry* tvexNodeRegistryOf(TVex_Control*) { return nullptr; }
