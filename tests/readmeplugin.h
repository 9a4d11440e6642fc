// A host's plug-in made of the host guide's own code (docs/host-guide.md):
// the bindle manager as a host writes it from the guide. readmeplugin.cpp
// alone is the plug-in that dlopen() and QLibrary load; with ReadmePlugin it
// is a Qt plug-in for QPluginLoader.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QtPlugin>

// Adds the host guide's script to the bindle at root and removes it twice:
// "added, removed, then not there" where all went as the host guide says.
QString useReadmeBindle(const QString& root);

class ReadmePlugin : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.bdl2.test.ReadmePlugin")

public:
    // useReadmeBindle(root).
    Q_INVOKABLE QString useBindle(const QString& root);
};
