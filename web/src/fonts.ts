// Self-hosted faces, emitted by the build as files next to the bundle.
import "@fontsource/inter/400.css";
import "@fontsource/inter/500.css";
import "@fontsource/inter/600.css";
import "@fontsource-variable/onest/wght.css";
