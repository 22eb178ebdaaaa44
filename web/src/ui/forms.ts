/**
 * Gives `element` the first of `forms` (its `data-form`, from the fullest to the barest) in which `fits`
 * holds, or the last of them. Each try lays the page out again, so it is for a few forms of one element.
 */
export function takeFirstFittingForm(element: HTMLElement, forms: readonly string[], fits: () => boolean): void {
  for (const form of forms) {
    element.dataset.form = form;
    if (fits()) return;
  }
}

/**
 * Calls `fit` whenever what a fitted form depends on changes: the size of any of `watched`, or the fonts
 * the page loads. Returns what stops it.
 */
export function refitOnLayoutChanges(watched: readonly Element[], fit: () => void): () => void {
  const sizes = new ResizeObserver(fit);
  for (const element of watched) sizes.observe(element);
  document.fonts?.addEventListener("loadingdone", fit);
  return () => {
    sizes.disconnect();
    document.fonts?.removeEventListener("loadingdone", fit);
  };
}
