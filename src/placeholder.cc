// Placeholder so ko_app has a source until the app lands.
