# Where the installed pieces go, relative to the install prefix. The runner
# finds its plug-in folder from its own place (QEL_PLUGIN_DIR_FROM_BIN), so
# the tree works under any prefix and DESTDIR.
set(QEL_INSTALL_BINDIR bin)
set(QEL_INSTALL_PRIVATE_LIBDIR lib/qelhost)
set(QEL_INSTALL_PLUGINDIR lib/qelhost/plugins)
file(RELATIVE_PATH QEL_LIBDIR_FROM_BIN /${QEL_INSTALL_BINDIR} /${QEL_INSTALL_PRIVATE_LIBDIR})
file(RELATIVE_PATH QEL_PLUGINDIR_FROM_BIN /${QEL_INSTALL_BINDIR} /${QEL_INSTALL_PLUGINDIR})
