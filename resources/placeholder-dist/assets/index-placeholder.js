// Stands in for the web interface until its build is available: draws a short notice into the root.
const root = document.getElementById("root");
const heading = document.createElement("h1");
heading.textContent = "Halvenor";
const note = document.createElement("p");
note.textContent = "Интерфейс ещё не собран: показана временная страница.";
root.append(heading, note);
