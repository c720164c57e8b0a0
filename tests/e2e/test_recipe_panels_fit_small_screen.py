"""The recipe panels of test_recipe_panels_fit_screen.py on a 1366 x 768 screen, too low for any of them:
the main window stays within the screen and each panel scrolls to its lowest button."""

import lumora_e2e as e2e
from test_recipe_panels_fit_screen import on_screen

if __name__ == "__main__":
    e2e.run(lambda: on_screen((1366, 768)))
