# Qt parts: filled in as the app grows.
