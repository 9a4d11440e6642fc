// The Qt plug-in around the README's code, for QPluginLoader.
#include "readmeplugin.h"

QString ReadmePlugin::useBindle(const QString& root)
{
    return useReadmeBindle(root);
}
