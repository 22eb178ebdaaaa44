// A damped spring: every animated quantity of the figure is one.
export interface Spring {
  value: number;
  velocity: number;
  target: number;
  readonly k: number;
  readonly c: number;
}

export function spring(value: number, k: number, c: number): Spring {
  return { value, velocity: 0, target: value, k, c };
}

/** One semi-implicit Euler step of `dt` seconds. */
export function step(s: Spring, dt: number): void {
  const acceleration = s.k * (s.target - s.value) - s.c * s.velocity;
  s.velocity += acceleration * dt;
  s.value += s.velocity * dt;
}

export function snap(s: Spring, value = s.target): void {
  s.value = value;
  s.target = value;
  s.velocity = 0;
}

/** Closes to almost nothing and lets the spring reopen towards its target by itself. */
export function blink(s: Spring): void {
  s.value = 0.06;
  s.velocity = 0;
}

export function kick(s: Spring, velocity: number): void {
  s.velocity += velocity;
}
