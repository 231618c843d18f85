/* uci_config.h: build settings of the UCI configuration library */
#ifndef __UCI_CONFIG_H
#define __UCI_CONFIG_H

#define UCI_PREFIX "/usr"
#undef UCI_PLUGIN_SUPPORT
#undef UCI_DEBUG
#undef UCI_DEBUG_TYPECAST

#endif
